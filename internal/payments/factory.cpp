/*
 * Turns a pay type and its settings text into a payment channel by looking up a constructor and
 * calling it. Two tables are consulted: a fixed one built on first use, and a small one that tests
 * may change at run time and that takes precedence. Only the second needs a lock, since the first
 * is never modified once built.
 */
#include "internal/payments/factory.h"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "internal/payments/alipay/alipay.h"
#include "internal/payments/appstore/appstore.h"
#include "internal/payments/baidu/baidu.h"
#include "internal/payments/brovin/brovin.h"
#include "internal/payments/huawei/huawei.h"
#include "internal/payments/jd/jd.h"
#include "internal/payments/jiule/jiule.h"
#include "internal/payments/kayou/kayou.h"
#include "internal/payments/minigame/minigame.h"
#include "internal/payments/oppo/oppo.h"
#include "internal/payments/qq/qq.h"
#include "internal/payments/samsung/samsung.h"
#include "internal/payments/toutiao/toutiao.h"
#include "internal/payments/vivo/vivo.h"
#include "internal/payments/wechat/wechat.h"
#include "internal/payments/xiaomi/xiaomi.h"

namespace tillwork::payments {
namespace {

// Pay type to constructor; a pay type whose adapter is not present has no row.
const std::map<std::string, Constructor, std::less<>>& Table() {
  // A function-local static is initialised once even when several threads arrive together. The
  // transparent std::less lets find take a string_view without building a string, and the map's
  // key order is what makes PayTypes ascending.
  static const std::map<std::string, Constructor, std::less<>> table = {
      {"wechat", wechat::newWechat},
      {"wechatpc", wechat::newWechatPc},
      {"wxpub", wechat::newWxpub},
      {"wechath5", wechat::newWeChatH5},
      {"alipayh5", alipay::newAliPayH5},
      {"alipaypc", alipay::newAliPayPC},
      {"mi", xiaomi::newMiPay},
      {"ximizn", xiaomi::newMiPay},
      {"mih5", xiaomi::newMiH5},
      {"miweb", xiaomi::newMiWeb},
      {"vivo", vivo::newVivo},
      {"newvivo", vivo::newNewVivo},
      {"newvivo2", vivo::newNewVivo2},
      {"vivoh5", vivo::newVivoH5},
      {"minigame", minigame::newMinigame},
      {"jd", jd::newJD},
      {"facebook", jd::newFaceBook},
      {"huawei", huawei::newHW},
      {"huaweih5", huawei::newHWH5},
      {"hwjos", huawei::newHuaweifx},
      {"appstore", appstore::newAppstore},
      {"baidu", baidu::newBaidu},
      {"newbaidu", baidu::newNewBaidu},
      {"baidunet", baidu::newNewBaidu},
      {"ysdk", baidu::newMidas},
      {"midas", baidu::newMidas},
      {"oppo", oppo::newOppo},
      {"meizu", oppo::newMeizu},
      {"360", oppo::newQihu},
      {"oppominigame", toutiao::newOppoMinigame},
      {"baiduminigame", toutiao::newBaiduMinigame},
      {"toutiao", toutiao::newToutiao},
      {"douyin", toutiao::newDouYin},
      {"samsung", samsung::newSamsung},
      {"haixin", samsung::newHaiXin},
      {"qqminigame", qq::newQQminigame},
      {"minigame_friend", qq::newMinigameFriend},
      {"kayou", kayou::newKayou},
      {"laiyouxi", kayou::newLaiYouXi},
      {"letu", kayou::newLetu},
      {"ximi", kayou::newXimi},
      {"jiule", jiule::newJiule},
      {"lehai", jiule::newLeHai},
      {"brovin", brovin::newBrovin},
      {"lorlor", brovin::newLorlor},
  };
  return table;
}

// mu guards rows: lookups hold it shared, changes hold it exclusively.
struct TestTable {
  std::shared_mutex mu;
  std::map<std::string, Constructor, std::less<>> rows;
};

TestTable& Tests() {
  static TestTable t;
  return t;
}

// Returns the constructor or null. A test row is copied into test_copy while the lock is held,
// because another thread may replace or erase the row once the lock is released. The returned
// pointer may therefore point at the caller's test_copy, which has to outlive its use. Rows of the
// fixed table stay put and are pointed to directly.
const Constructor* Find(std::string_view pay_type, Constructor& test_copy) {
  {
    TestTable& t = Tests();
    std::shared_lock lock(t.mu);
    if (auto it = t.rows.find(pay_type); it != t.rows.end()) {
      test_copy = it->second;
      return &test_copy;
    }
  }
  const auto& table = Table();
  if (auto it = table.find(pay_type); it != table.end()) return &it->second;
  return nullptr;
}

}  // namespace

base::Result<PaymentPtr> NewPayment(std::string_view pay_type, std::string_view settings) {
  // Declared here so that it lives until the constructor has been called. By then Find has
  // released its lock, so a constructor may itself use the factory without deadlock.
  Constructor test_copy;
  const Constructor* c = Find(pay_type, test_copy);
  // An unknown pay type is a successful result holding a null pointer, so callers must test the
  // pointer as well as the result.
  if (c == nullptr) return PaymentPtr{};
  return (*c)(settings);
}

std::vector<std::string> PayTypes() {
  std::vector<std::string> out;
  // Reads the fixed table only; pay types added for tests are not listed.
  for (const auto& row : Table()) out.push_back(row.first);
  return out;
}

// A row added under a pay type of the fixed table hides that entry, and removing it makes the
// fixed one visible again. Removing a pay type that has no row does nothing.
void SetConstructorForTest(std::string pay_type, Constructor c) {
  TestTable& t = Tests();
  std::unique_lock lock(t.mu);
  if (c) {
    t.rows.insert_or_assign(std::move(pay_type), std::move(c));
  } else {
    t.rows.erase(pay_type);
  }
}

}  // namespace tillwork::payments
