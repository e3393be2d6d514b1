#include "internal/payments/factory.h"

#include "internal/payments/alipay.h"
#include "internal/payments/appstore.h"
#include "internal/payments/baidu.h"
#include "internal/payments/brovin.h"
#include "internal/payments/huawei.h"
#include "internal/payments/jd.h"
#include "internal/payments/jiule.h"
#include "internal/payments/kayou.h"
#include "internal/payments/minigame.h"
#include "internal/payments/oppo.h"
#include "internal/payments/qq.h"
#include "internal/payments/samsung.h"
#include "internal/payments/toutiao.h"
#include "internal/payments/vivo.h"
#include "internal/payments/wechat.h"
#include "internal/payments/xiaomi.h"

#include <map>
#include <mutex>
#include <shared_mutex>

namespace tillwork::payments {
namespace {

// Pay type to constructor; a pay type whose adapter is not present has no row.
const std::map<std::string, Constructor, std::less<>>& Table() {
  static const std::map<std::string, Constructor, std::less<>> table = {
      {"wechat", newWechat},
      {"wechatpc", newWechatPc},
      {"wxpub", newWxpub},
      {"wechath5", newWeChatH5},
      {"alipayh5", newAliPayH5},
      {"alipaypc", newAliPayPC},
      {"mi", newMiPay},
      {"ximizn", newMiPay},
      {"mih5", newMiH5},
      {"miweb", newMiWeb},
      {"vivo", newVivo},
      {"newvivo", newNewVivo},
      {"newvivo2", newNewVivo2},
      {"vivoh5", newVivoH5},
      {"minigame", newMinigame},
      {"jd", newJD},
      {"facebook", newFaceBook},
      {"huawei", newHW},
      {"huaweih5", newHWH5},
      {"hwjos", newHuaweifx},
      {"appstore", newAppstore},
      {"baidu", newBaidu},
      {"newbaidu", newNewBaidu},
      {"baidunet", newNewBaidu},
      {"ysdk", newMidas},
      {"midas", newMidas},
      {"oppo", newOppo},
      {"meizu", newMeizu},
      {"360", newQihu},
      {"oppominigame", newOppoMinigame},
      {"baiduminigame", newBaiduMinigame},
      {"toutiao", newToutiao},
      {"douyin", newDouYin},
      {"samsung", newSamsung},
      {"haixin", newHaiXin},
      {"qqminigame", newQQminigame},
      {"minigame_friend", newMinigameFriend},
      {"kayou", newKayou},
      {"laiyouxi", newLaiYouXi},
      {"letu", newLetu},
      {"ximi", newXimi},
      {"jiule", newJiule},
      {"lehai", newLeHai},
      {"brovin", newBrovin},
      {"lorlor", newLorlor},
  };
  return table;
}

struct TestTable {
  std::shared_mutex mu;
  std::map<std::string, Constructor, std::less<>> rows;
};

TestTable& Tests() {
  static TestTable t;
  return t;
}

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
  Constructor test_copy;
  const Constructor* c = Find(pay_type, test_copy);
  if (c == nullptr) return PaymentPtr{};
  return (*c)(settings);
}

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
