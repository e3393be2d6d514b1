/*
 * Drives the callback peer check and its start-up warning with settings placed in environment
 * variables. Each table case sets the networks of one pay type and the trusted proxies, loads
 * them, builds a request from a given peer and compares the verdict. The second test captures
 * standard output to check the refusal line and the warning. Environment and loaded settings are
 * shared by the whole process, so a Settings object must exist before the call under test and stay
 * alive until it has returned.
 */
#include "internal/payments/callback_peer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "configs/deploy.h"
#include "logs/logs.h"
#include "logs/logs_testing.h"
#include "platform/http/context.h"

namespace tillwork::payments {
namespace {

// Sets the given TILLWORK_ variables (an empty value unsets) and loads them.
class Settings {
 public:
  // An empty value unsets the variable instead of setting it to "", so a case without networks
  // runs as if none were configured even when the shell that started the test exports some.
  explicit Settings(std::vector<std::pair<std::string, std::string>> vars)
      : vars_(std::move(vars)) {
    for (const auto& [k, v] : vars_) {
      if (v.empty()) {
        ::unsetenv(k.c_str());
      } else {
        ::setenv(k.c_str(), v.c_str(), 1);
      }
    }
    EXPECT_TRUE(configs::LoadDeploySettings());
  }
  // Unsets the variables rather than putting earlier values back, then loads again so that the
  // next case does not run with these networks.
  ~Settings() {
    for (const auto& [k, v] : vars_) ::unsetenv(k.c_str());
    (void)configs::LoadDeploySettings();
  }

 private:
  std::vector<std::pair<std::string, std::string>> vars_;
};

// Each element of forwarded becomes a header of its own, in order: {"a, b"} is one header with two
// entries, {"a", "b"} two headers with one each. The target names kayou whatever the case tests,
// because the pay type is handed to the check as an argument.
http::Request From(std::string remote, std::vector<std::string> forwarded = {}) {
  http::Request r;
  r.method = "POST";
  r.target = "/callback/kayou/1001";
  r.remote_addr = std::move(remote);
  for (auto& f : forwarded) r.headers.push_back({"X-Forwarded-For", std::move(f)});
  return r;
}

TEST(CallbackPeer, NetworksAndProxies) {
  struct Case {
    const char* name;
    // Used in this spelling for the call and in upper case for the variable: "LeTu" is configured
    // through TILLWORK_CALLBACK_NETWORKS_LETU.
    const char* pay_type;
    const char* networks;  // of that pay type
    // Networks whose connections may name another caller; with an empty list the connection's own
    // address decides.
    const char* proxies;
    http::Request request;
    bool allowed;
  };
  const Case cases[] = {
      // A listed single address, with the connection's port.
      {"listed", "kayou", "127.0.0.1/32", "", From("127.0.0.1:40000"), true},
      {"other address", "kayou", "127.0.0.1/32", "", From("127.0.0.2:40000"), false},
      {"inside a network", "letu", "203.0.113.0/24,198.51.100.7", "", From("203.0.113.9:1"), true},
      {"the single one", "letu", "203.0.113.0/24, 198.51.100.7", "", From("198.51.100.7:1"), true},
      {"next to it", "letu", "203.0.113.0/24,198.51.100.7", "", From("198.51.100.8:1"), false},
      {"IPv6", "lorlor", "2001:db8::/32", "", From("2001:db8::5:443"), true},
      {"IPv6 outside", "lorlor", "2001:db8::/32", "", From("2001:db9::5:443"), false},
      {"IPv6 loopback", "lorlor", "::1", "", From("::1:443"), true},
      {"IPv6, no port", "lorlor", "2001:db8::/32", "", From("2001:db8::1"), true},
      // Required pay types refuse everything without networks.
      {"required, none set", "kayou", "", "", From("127.0.0.1:1"), false},
      {"required, none set (case)", "LeTu", "", "", From("127.0.0.1:1"), false},
      {"toutiao required, none set", "toutiao", "", "", From("127.0.0.1:1"), false},
      {"toutiao listed", "toutiao", "127.0.0.1", "", From("127.0.0.1:1"), true},
      {"required: laiyouxi", "laiyouxi", "", "", From("127.0.0.1:1"), false},
      {"required: ximi", "ximi", "", "", From("127.0.0.1:1"), false},
      {"required: 360", "360", "", "", From("127.0.0.1:1"), false},
      // Other pay types: only when set.
      {"optional, none set", "wechat", "", "", From("192.0.2.1:1"), true},
      {"optional, set", "wechat", "127.0.0.1", "", From("192.0.2.1:1"), false},
      // An unreadable list refuses.
      {"unreadable list", "kayou", "127.0.0.1/33", "", From("127.0.0.1:1"), false},
      {"unreadable entry", "kayou", "127.0.0.1,localhost", "", From("127.0.0.1:1"), false},
      // A trusted proxy names the caller in its last X-Forwarded-For entry.
      {"via proxy", "kayou", "203.0.113.0/24", "10.0.0.0/8",
       From("10.1.2.3:5", {"198.51.100.1, 203.0.113.4"}), true},
      {"via proxy, spoofed first entry", "kayou", "203.0.113.0/24", "10.0.0.0/8",
       From("10.1.2.3:5", {"203.0.113.4, 198.51.100.1"}), false},
      {"via proxy, last header counts", "kayou", "203.0.113.0/24", "10.0.0.0/8",
       From("10.1.2.3:5", {"203.0.113.4", "198.51.100.1"}), false},
      {"via proxy, no header", "kayou", "10.0.0.0/8", "10.0.0.0/8", From("10.1.2.3:5"), false},
      // The header of an untrusted peer is not read.
      {"untrusted forwarder", "kayou", "203.0.113.0/24", "10.0.0.0/8",
       From("192.0.2.1:5", {"203.0.113.4"}), false},
      {"no proxies set", "kayou", "203.0.113.0/24", "", From("192.0.2.1:5", {"203.0.113.4"}),
       false},
  };
  for (const Case& c : cases) {
    std::string var = std::string("TILLWORK_CALLBACK_NETWORKS_") + c.pay_type;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& ch : var) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // Lives for one turn of the loop, so its destructor clears both variables before the next case
    // sets its own.
    Settings s({{var, c.networks}, {"TILLWORK_TRUSTED_PROXIES", c.proxies}});
    http::Context ctx(c.request);
    auto st = CallbackPeerAllowed(c.pay_type, ctx);
    EXPECT_EQ(static_cast<bool>(st), c.allowed) << c.name;
    // error() may be read only on a failed result, hence the second condition. rfind with position
    // 0 can match only at the start, which makes this a prefix test.
    if (!c.allowed && !st) {
      EXPECT_EQ(st.error().Text().rfind("callback peer refused: ", 0), 0u) << c.name;
    }
  }
}

TEST(CallbackPeer, ARefusalAndTheStartUpWarningAreLogged) {
  Settings s(
      {{"TILLWORK_CALLBACK_NETWORKS_LETU", "127.0.0.1"}, {"TILLWORK_CALLBACK_NETWORKS_KAYOU", ""}});
  logs::Init("", "", 3, false);
  tillwork::logs::CaptureStdout();
  http::Context ctx(From("127.0.0.2:9"));
  auto refused = CallbackPeerAllowed("letu", ctx);
  std::vector<dao::Payments> rows;
  // kayou comes twice to show that a pay type is reported once; letu has a network, and wechat
  // needs none.
  for (const char* type : {"kayou", "kayou", "letu", "lorlor", "wechat"}) {
    rows.emplace_back().PayType = type;
  }
  const auto warned = WarnCallbackNetworks(rows);
  const std::string printed = tillwork::logs::CapturedStdout();
  logs::Init("", "", 0, false);
  EXPECT_FALSE(refused);
  EXPECT_NE(printed.find("letu callback from 127.0.0.2:9 refused: not in the callback networks"),
            std::string::npos)
      << printed;
  // Compares the whole list, so a repeated kayou or an added letu or wechat would fail here.
  EXPECT_EQ(warned, (std::vector<std::string>{"kayou", "lorlor"}));
  EXPECT_NE(printed.find("kayou callbacks are all refused: TILLWORK_CALLBACK_NETWORKS_KAYOU is "
                         "not set"),
            std::string::npos)
      << printed;
  EXPECT_EQ(printed.find("TILLWORK_CALLBACK_NETWORKS_LETU"), std::string::npos) << printed;
}

}  // namespace
}  // namespace tillwork::payments
