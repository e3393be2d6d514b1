/*
 * Exercises the package-wide functions against a ConfigCenter that each serving test starts for
 * itself. Env supplies the settings, Start builds the default client from them or from a file, and
 * assertions look at the decoded record, the client and the request paths. The default client is
 * shared by the whole process, so Env stops it when a test ends.
 */
#include "confcenter/confcenter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "confcenter/backup.h"
#include "testing/confcenter/config_center.h"
#include "testing/confcenter/work_dir.h"

namespace tillwork::confcenter {
namespace {

using tillwork::testing::ConfigCenter;
using tillwork::testing::HttpRequest;

struct Server {
  std::string Name;
  uint64_t NacosPort = 0;
  static constexpr auto Fields() {
    return std::make_tuple(base::Field("Name", &Server::Name, R"(yaml:"name")"),
                           base::Field("NacosPort", &Server::NacosPort, R"(yaml:"nacos_port")"));
  }
};

// Srv is a pointer, so decoding writes into the Server it already refers to; the reload callback
// depends on this.
struct Host {
  int ListenPort = 0;
  std::shared_ptr<Server> Srv;
  static constexpr auto Fields() {
    return std::make_tuple(base::Field("ListenPort", &Host::ListenPort, R"(yaml:"listen_port")"),
                           base::Field("Srv", &Host::Srv, R"(yaml:"server")"));
  }
};

// Declared after the ConfigCenter in the tests that have one, so it is destroyed first and stops
// the client while the centre still exists.
class Env {
 public:
  explicit Env(const std::map<std::string, std::string>& vars) {
    // Variables inherited from the shell would otherwise reach tests that rely on one being
    // absent.
    Clear();
    for (const auto& [k, v] : vars) setenv(k.c_str(), v.c_str(), 1);
  }
  ~Env() {
    Clear();
    if (auto c = DefaultClient()) (void)c->Stop();
  }

 private:
  static void Clear() {
    for (const char* k : {"confcenter_appid", "confcenter_cluster", "confcenter_namespaces",
                          "confcenter_ip", "confcenter_tagname", "confcenter_onenamespacemode"}) {
      unsetenv(k);
    }
  }
};

TEST(ConfcenterPackage, StartFromEnvironmentDecodesAndReloads) {
  ConfigCenter cc;
  cc.Publish("host.yaml",
             {{"content", "listen_port: 8080\nserver: {name: pay, nacos_port: 8848}\n"}});
  Env env({{"confcenter_appid", "pay"},
           {"confcenter_ip", cc.Addr()},
           {"confcenter_namespaces", "host.yaml"},
           {"confcenter_tagname", "yaml"},
           {"confcenter_onenamespacemode", "yes"}});
  Host cfg;
  auto st = StartAndUnmarshal(cfg);
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_EQ(cfg.ListenPort, 8080);
  ASSERT_NE(cfg.Srv, nullptr);
  EXPECT_EQ(cfg.Srv->Name, "pay");
  EXPECT_EQ(cfg.Srv->NacosPort, 8848u);
  // confcenter_cluster is not set, and the path has "default" in its place.
  EXPECT_EQ(cc.Fetches().at(0).path, "/configs/pay/default/host.yaml");
  // Reading a namespace that is not cached does not switch one-namespace
  // decoding off for the reload below.
  EXPECT_EQ(DefaultClient()->GetStringValue("listen_port", "none"), "none");

  // A change reaches the callback, which decodes the caches as they now stand.
  std::mutex mu;
  std::condition_variable cv;
  int ports = 0;
  OnConfigChange([&](const ChangeEvent& e) {
    Host fresh = cfg;
    // Copying Host shares the Srv pointer, so without a new Server the decode would write into the
    // one cfg holds.
    fresh.Srv = std::make_shared<Server>(*cfg.Srv);
    ASSERT_TRUE(Unmarshal(fresh).has_value());
    std::lock_guard lock(mu);
    EXPECT_EQ(e.Namespace, "host.yaml");
    ports = fresh.ListenPort;
    cv.notify_all();
  });
  cc.Set("host.yaml", "content", "listen_port: 9090\n");
  std::unique_lock lock(mu);
  // The predicate also covers a callback that ran before this wait, and the time limit turns a
  // lost change into a failure instead of a hang.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return ports != 0; }));
  EXPECT_EQ(ports, 9090);
}

TEST(ConfcenterPackage, StartFallsBackToTheSettingsFile) {
  // Start opens confcenter.json by a relative name, so the file must go into a working directory
  // of the test's own.
  tillwork::testing::TempWorkDir dir;
  ConfigCenter cc;
  cc.Publish("application", {{"k", "v"}});
  // An appid alone must not satisfy NewConfWithENV, or Start would never turn to the file.
  Env env(std::map<std::string, std::string>{{"confcenter_appid", "pay"}});  // no confcenter_ip
  ASSERT_TRUE(WriteWholeFile("confcenter.json",
                             R"({"appId": "pay", "namespaceNames": ["application"], "ip": ")" +
                                 cc.Addr() + R"("})")
                  .has_value());
  auto st = Start();
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  auto client = DefaultClient();
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->Settings().Cluster, "");  // no default from the file
  EXPECT_EQ(client->Settings().TagName, "config");
  EXPECT_EQ(client->GetStringValue("k", ""), "v");
  // The empty cluster leaves an empty path segment, hence the double slash.
  EXPECT_EQ(cc.Fetches().at(0).path, "/configs/pay//application");
}

TEST(ConfcenterPackage, StartFailsWithoutEnvironmentOrFile) {
  tillwork::testing::TempWorkDir dir;
  Env env({});
  ::testing::internal::CaptureStdout();
  Host cfg;
  auto st = StartAndUnmarshal(cfg);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "open confcenter.json: No such file or directory");
  // Comparing the whole output also proves that the failure is printed only once.
  EXPECT_EQ(out, "err: open confcenter.json: No such file or directory\n");
}

}  // namespace
}  // namespace tillwork::confcenter
