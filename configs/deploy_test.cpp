/*
 * Checks ReadDeploySettings with small settings files in a temporary work directory and with
 * environments held in maps, so the process's own variables play no part. The tests cover which
 * source wins, the networks per pay type, the absence of defaults and the exact error texts.
 * LoadDeploySettings and Deploy are not called here.
 */
#include "configs/deploy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>

#include "testing/confcenter/work_dir.h"

namespace tillwork::configs {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using Env = std::map<std::string, std::string>;

// Passes no variable names, so networks per pay type are not picked up from the environment here.
base::Result<DeploySettings> Read(const Env& env) {
  return ReadDeploySettings([&](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

// The temporary stream is closed at the end of the statement, so the text is on disk before
// anything reads it.
void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

TEST(DeploySettingsTest, FileThenEnvironment) {
  testing::TempWorkDir dir;
  WriteFile("settings.yaml",
            "wechatpay_base: https://file.test\n"
            "appstore_token_appid: 1234\n"
            "appstore_brand_key1: file-key\n"
            "ximi_public_key: |\n"
            "  -----BEGIN KEY-----\n"
            "  QUJD\n"
            "  -----END KEY-----\n");
  // The brand key is in both sources and the variable must win; the other values come from one
  // source only.
  auto s = Read({{"TILLWORK_SETTINGS", "settings.yaml"},
                 {"TILLWORK_APPSTORE_BRAND_KEY1", "env-key"},
                 {"TILLWORK_VIVO_PAY_BASE", "https://vivo.test"},
                 {"TILLWORK_ALIPAY_GATEWAY", ""}});  // empty: not set
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_EQ(s->WechatPayBase, "https://file.test");
  EXPECT_EQ(s->AppstoreTokenAppID, "1234");  // a number in the file is its text
  EXPECT_EQ(s->AppstoreBrandKey1, "env-key");
  EXPECT_EQ(s->VivoPayBase, "https://vivo.test");
  // The "|" block drops the two-space indent and keeps the line breaks, the last one included, as
  // a PEM text needs.
  EXPECT_EQ(s->XimiPublicKey, "-----BEGIN KEY-----\nQUJD\n-----END KEY-----\n");
  // No defaults.
  EXPECT_EQ(s->AlipayGateway, "");
  EXPECT_EQ(s->AppstoreBrandKey2, "");
}

TEST(DeploySettingsTest, CallbackNetworksPerPayType) {
  testing::TempWorkDir dir;
  // The capital in "Lorlor" checks that pay types from the file are lowered too.
  WriteFile("settings.yaml",
            "callback_networks_letu: 192.0.2.0/24\n"
            "callback_networks_Lorlor: 198.51.100.7\n"
            "trusted_proxies: 10.0.0.0/8\n");
  Env env{{"TILLWORK_SETTINGS", "settings.yaml"},
          {"TILLWORK_CALLBACK_NETWORKS_KAYOU", "203.0.113.0/24,198.51.100.7"},
          {"TILLWORK_CALLBACK_NETWORKS_LETU", "127.0.0.1/32"},
          {"TILLWORK_CALLBACK_NETWORKS_XIMI", ""},      // empty: not set
          {"TILLWORK_CALLBACK_NETWORKS_", "1.2.3.4"}};  // no pay type
  // The same list that LoadDeploySettings would collect. It also holds TILLWORK_SETTINGS, which
  // must be passed over for lack of the prefix.
  std::vector<std::string> names;
  for (const auto& [name, value] : env) names.push_back(name);
  auto s = ReadDeploySettings(
      [&](const std::string& name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
      },
      names);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_EQ(s->TrustedProxies, "10.0.0.0/8");
  // Compares the whole map, so the empty XIMI variable and the one without a pay type must leave
  // no entry. Lorlor shows that variables are merged into the file's entries and do not replace
  // them all.
  EXPECT_EQ(s->CallbackNetworks,
            (std::map<std::string, std::string>{{"kayou", "203.0.113.0/24,198.51.100.7"},
                                                {"letu", "127.0.0.1/32"},  // the variable wins
                                                {"lorlor", "198.51.100.7"}}));
}

TEST(DeploySettingsTest, NothingSetIsAllEmpty) {
  auto s = Read({});
  ASSERT_TRUE(s.has_value());
  // Walks Fields(), so a newly added setting is covered at once. Without a setting tag its
  // variable would be just "TILLWORK_", hence the second check.
  base::ForEachField(*s, [](const auto& desc, const std::string& v) {
    EXPECT_EQ(v, "") << desc.name;
    EXPECT_FALSE(desc.Key("setting").empty()) << desc.name;
  });
}

TEST(DeploySettingsTest, FileErrorsNameTheProblemNotTheValues) {
  testing::TempWorkDir dir;
  // Each text carries s3cret where a value could leak into the message.
  struct Case {
    const char* name;
    const char* text;
    const char* want;
  } cases[] = {
      {"unknown name", "appstore_brand_key3: s3cret\n",
       "deployment settings: unknown setting \"appstore_brand_key3\" in \"f.yaml\""},
      {"not a mapping", "- s3cret\n", "deployment settings: \"f.yaml\" is not a mapping"},
      {"nested value", "lehai_base:\n  a: s3cret\n",
       "deployment settings: lehai_base is not a text"},
      {"broken YAML", "lehai_base: [s3cret\n",
       "deployment settings: \"f.yaml\" is not YAML (line 2)"},
  };
  for (const auto& c : cases) {
    WriteFile("f.yaml", c.text);
    auto s = Read({{"TILLWORK_SETTINGS", "f.yaml"}});
    ASSERT_FALSE(s.has_value()) << c.name;
    EXPECT_EQ(s.error().Text(), c.want) << c.name;
    EXPECT_THAT(s.error().Text(), Not(HasSubstr("s3cret"))) << c.name;
  }
  auto missing = Read({{"TILLWORK_SETTINGS", "absent.yaml"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "deployment settings: cannot open \"absent.yaml\"");
}

}  // namespace
}  // namespace tillwork::configs
