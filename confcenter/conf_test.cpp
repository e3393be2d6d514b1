/*
 * Checks both sources of the settings, the process environment and a JSON file, for the values
 * they yield and for the exact error texts. The environment tests set variables through a guard
 * object that wipes them before and after, since the environment is shared by all tests of the
 * process. The file tests work in a temporary directory, because they use a relative file name
 * that also appears in the expected errors.
 */
#include "confcenter/conf.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "confcenter/backup.h"
#include "testing/confcenter/work_dir.h"

namespace tillwork::confcenter {
namespace {

// Sets the settings variables for one test and clears them afterwards.
class Env {
 public:
  explicit Env(const std::map<std::string, std::string>& vars) {
    // Variables inherited from the calling shell would otherwise leak into cases that rely on one
    // being unset.
    Clear();
    for (const auto& [k, v] : vars) setenv(k.c_str(), v.c_str(), 1);
  }
  ~Env() { Clear(); }

 private:
  static void Clear() {
    // Must name each variable NewConfWithENV reads; one left out would carry over from test to
    // test.
    for (const char* k : {"confcenter_appid", "confcenter_cluster", "confcenter_namespaces",
                          "confcenter_ip", "confcenter_tagname", "confcenter_onenamespacemode"}) {
      unsetenv(k);
    }
  }
};

TEST(ConfcenterConf, FromEnvironment) {
  Env env({{"confcenter_appid", "pay"},
           {"confcenter_ip", "10.0.0.1:8080"},
           {"confcenter_namespaces", "application,host.yaml"},
           {"confcenter_tagname", "yaml"}});
  auto c = NewConfWithENV();
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ(c->AppID, "pay");
  EXPECT_EQ(c->Cluster, "default");
  EXPECT_EQ(c->NameSpaceNames, (std::vector<std::string>{"application", "host.yaml"}));
  EXPECT_EQ(c->IP, "10.0.0.1:8080");
  EXPECT_EQ(c->TagName, "yaml");
  EXPECT_FALSE(c->OneNamespaceMode);
  EXPECT_FALSE(c->EnableLocalCache);
}

// Each case sets one variable and leaves the other optional ones unset, so the remaining columns
// show the defaults. Unset namespaces give a list with one empty name, not an empty list. The mode
// is compared exactly: "true" and "YES" leave it off.
TEST(ConfcenterConf, EnvironmentRules) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> extra;
    std::string cluster;
    std::vector<std::string> namespaces;
    bool one_namespace;
  };
  const Case cases[] = {
      {"empty cluster is default", {{"confcenter_cluster", ""}}, "default", {""}, false},
      {"cluster kept", {{"confcenter_cluster", "gray"}}, "gray", {""}, false},
      {"split at every comma",
       {{"confcenter_namespaces", "a,,b,"}},
       "default",
       {"a", "", "b", ""},
       false},
      {"mode yes", {{"confcenter_onenamespacemode", "yes"}}, "default", {""}, true},
      {"mode 1", {{"confcenter_onenamespacemode", "1"}}, "default", {""}, true},
      {"mode true", {{"confcenter_onenamespacemode", "true"}}, "default", {""}, false},
      {"mode YES", {{"confcenter_onenamespacemode", "YES"}}, "default", {""}, false},
  };
  for (const auto& c : cases) {
    auto vars = c.extra;
    // The required settings are added to every case, or the call would fail before its rule could
    // be seen.
    vars["confcenter_appid"] = "pay";
    vars["confcenter_ip"] = "h:1";
    // Lives for one round, so its destructor clears the variables before the next case.
    Env env(vars);
    auto conf = NewConfWithENV();
    ASSERT_TRUE(conf.has_value()) << c.what;
    EXPECT_EQ(conf->Cluster, c.cluster) << c.what;
    EXPECT_EQ(conf->NameSpaceNames, c.namespaces) << c.what;
    EXPECT_EQ(conf->OneNamespaceMode, c.one_namespace) << c.what;
  }
}

TEST(ConfcenterConf, EnvironmentNeedsAppIdAndIp) {
  // An AppID set to "" is refused just like one that is not set.
  for (const auto& vars :
       {std::map<std::string, std::string>{{"confcenter_appid", "pay"}},
        std::map<std::string, std::string>{{"confcenter_ip", "h:1"}},
        std::map<std::string, std::string>{{"confcenter_appid", ""}, {"confcenter_ip", "h:1"}}}) {
    Env env(vars);
    auto c = NewConfWithENV();
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().Text(), "environment variable not set");
  }
}

// The unknown key "other" is ignored, and the absent "cluster" stays empty.
TEST(ConfcenterConf, FromFile) {
  tillwork::testing::TempWorkDir dir;
  ASSERT_TRUE(WriteWholeFile("confcenter.json", R"({
    "appId": "pay", "namespaceNames": ["host.yaml"], "ip": "127.0.0.1:1",
    "oneNamespaceMode": true, "tagname": "yaml", "enable_local_cache": true, "other": 1
  })")
                  .has_value());
  auto c = NewConf("confcenter.json");
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ(c->AppID, "pay");
  EXPECT_EQ(c->Cluster, "");  // no default from a file
  EXPECT_EQ(c->NameSpaceNames, std::vector<std::string>{"host.yaml"});
  EXPECT_EQ(c->IP, "127.0.0.1:1");
  EXPECT_TRUE(c->OneNamespaceMode);
  EXPECT_EQ(c->TagName, "yaml");
  EXPECT_TRUE(c->EnableLocalCache);
}

TEST(ConfcenterConf, FileErrors) {
  tillwork::testing::TempWorkDir dir;
  struct Case {
    const char* what;
    std::optional<std::string> content;
    std::string error;
    std::string out;
  };
  // Only the failure to open the file prints something; the later failures are just returned. The
  // wrong-type error names the field AppID, not the file's key "appId".
  const Case cases[] = {
      {"missing file", std::nullopt, "open confcenter.json: No such file or directory",
       "err: open confcenter.json: No such file or directory\n"},
      {"not JSON", "appId: pay", "decoding confcenter.json: invalid JSON at byte 1", ""},
      {"not an object", "[]", "decoding confcenter.json: expected a JSON object, got list", ""},
      {"wrong type", R"({"appId": 7, "ip": "h"})",
       "decoding confcenter.json: 1 error(s) decoding: 'AppID' expected text, got number", ""},
  };
  for (const auto& c : cases) {
    // Gives the case without content a truly absent file, whatever ran before it. The result is
    // ignored, as there may be nothing to remove.
    std::remove("confcenter.json");
    if (c.content) {
      ASSERT_TRUE(WriteWholeFile("confcenter.json", *c.content).has_value());
    }
    ::testing::internal::CaptureStdout();
    auto conf = NewConf("confcenter.json");
    // Taken before the first ASSERT, which could leave the test with standard output still
    // captured.
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(conf.has_value()) << c.what;
    EXPECT_EQ(conf.error().Text(), c.error) << c.what;
    EXPECT_EQ(out, c.out) << c.what;
  }
}

}  // namespace
}  // namespace tillwork::confcenter
