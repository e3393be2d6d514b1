#pragma once

// Deployment settings: values the same for every app that neither the
// configuration record nor an app's channel settings hold (provider base
// addresses, fixed keys, host names). Each setting has one name; it is read
// from the environment variable TILLWORK_<NAME> (the name in upper case) or
// from the settings file that TILLWORK_SETTINGS names, a YAML mapping of the
// names to their texts. A variable set to a non-empty text wins over the file.
// No setting has a default: an unset one is the empty text.
//
// To add a setting: add a member to DeploySettings and one Field line naming
// it in Fields().

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/fields.h"

namespace tillwork::configs {

struct DeploySettings {
  std::string WechatPayBase;       // WeChat Pay merchant API base address
  std::string WechatH5SiteURL;     // game site address of the mobile-web scene information
  std::string WechatH5SiteName;    // game site name of the mobile-web scene information
  std::string AlipayGateway;       // Alipay gateway base address
  std::string AppstoreVerifyURL;   // production receipt-verification address
  std::string AppstoreSandboxURL;  // sandbox receipt-verification address
  std::string AppstoreTokenAppID;  // the App Store token's fixed four-digit app id
  std::string AppstoreBrandKey1;   // secret: brand key for brand 1
  std::string AppstoreBrandKey2;   // secret: brand key for every other brand
  std::string JdQueryBase;         // JD platform query base address
  std::string JdTestHost;          // host name of the service's own test deployment
  std::string JdTestDeployment;    // "1" or "true" on that deployment: callbacks use the test key
  std::string JdTimestampWindow;   // seconds a JD callback's timestamp may be off
  std::string HuaweiMerchantName;  // the merchant's registered company name
  std::string XiaomiSessionBase;   // Xiaomi session-verification service base address
  std::string XiaomiWebGameBase;   // Xiaomi web-game platform base address
  std::string VivoPayBase;         // Vivo payment API base address
  std::string MidasPublicHost;     // host name under which Midas reaches the service
  std::string OppoVerifyKey;       // Oppo RSA public key, Base64 DER
  std::string SamsungPayHost;      // Samsung payment host name
  std::string HaixinPayee;         // HaiXin payee account
  std::string WechatAPIBase;       // WeChat API base address
  std::string QQMiniGameBase;      // QQ mini-game open API base address
  std::string OppoMiniGameBase;    // Oppo mini-game API base address
  std::string ToutiaoVerifyKey;    // Toutiao RSA public key, Base64 DER
  std::string LorlorOrderBase;     // Lorlor platform base address
  std::string LehaiBase;           // LeHai production base address
  std::string LehaiTestBase;       // LeHai test base address
  std::string XimiPublicKey;       // XiMi RSA public key, PEM
  std::string RepairKey;           // secret: what maintenance callers of the repair route present
  // The HTTP server; whole numbers, empty for the server's own default.
  std::string HttpIOThreads;       // I/O threads
  std::string HttpWorkers;         // worker threads running the handlers
  std::string HttpQueue;           // requests that may wait for a worker
  std::string HttpMaxConnections;  // open connections at most
  // of them from one source address; 0: no share
  std::string HttpMaxConnectionsPerAddress;
  std::string HttpHeaderTimeout;      // seconds for a request's header
  std::string HttpBodyTimeout;        // seconds for a request's body, and for writing an answer
  std::string HttpIdleTimeout;        // seconds a kept-alive connection may wait
  std::string HttpShutdownTimeout;    // seconds a shutdown waits for open connections
  std::string HttpBodyLimit;          // bytes of a request body
  std::string RpcMaxConnections;      // RPC connections served at once
  std::string HttpAppstoreBodyLimit;  // bytes of a request body on the App Store callback routes
  std::string BodyLogLimit;           // bytes of an outside body a log line shows
  std::string NotifyTimeout;  // deadline of a delivery notification, whole seconds (10 unset)
  // Networks (CIDR or single addresses, comma-separated) of the proxies whose
  // last X-Forwarded-For entry names a callback's peer.
  std::string TrustedProxies;
  // Networks from which a pay type's callbacks are accepted, by pay type in
  // lower case: the settings callback_networks_<paytype>, i.e. the variables
  // TILLWORK_CALLBACK_NETWORKS_<PAYTYPE>. Not in Fields(): one per pay type.
  std::map<std::string, std::string> CallbackNetworks;

  static constexpr auto Fields() {
    using base::Field;
    using S = DeploySettings;
    return std::make_tuple(
        Field("WechatPayBase", &S::WechatPayBase, R"(setting:"wechatpay_base")"),
        Field("WechatH5SiteURL", &S::WechatH5SiteURL, R"(setting:"wechat_h5_site_url")"),
        Field("WechatH5SiteName", &S::WechatH5SiteName, R"(setting:"wechat_h5_site_name")"),
        Field("AlipayGateway", &S::AlipayGateway, R"(setting:"alipay_gateway")"),
        Field("AppstoreVerifyURL", &S::AppstoreVerifyURL, R"(setting:"appstore_verify_url")"),
        Field("AppstoreSandboxURL", &S::AppstoreSandboxURL, R"(setting:"appstore_sandbox_url")"),
        Field("AppstoreTokenAppID", &S::AppstoreTokenAppID, R"(setting:"appstore_token_appid")"),
        Field("AppstoreBrandKey1", &S::AppstoreBrandKey1, R"(setting:"appstore_brand_key1")"),
        Field("AppstoreBrandKey2", &S::AppstoreBrandKey2, R"(setting:"appstore_brand_key2")"),
        Field("JdQueryBase", &S::JdQueryBase, R"(setting:"jd_query_base")"),
        Field("JdTestHost", &S::JdTestHost, R"(setting:"jd_test_host")"),
        Field("JdTestDeployment", &S::JdTestDeployment, R"(setting:"jd_test_deployment")"),
        Field("JdTimestampWindow", &S::JdTimestampWindow, R"(setting:"jd_timestamp_window")"),
        Field("HuaweiMerchantName", &S::HuaweiMerchantName, R"(setting:"huawei_merchant_name")"),
        Field("XiaomiSessionBase", &S::XiaomiSessionBase, R"(setting:"xiaomi_session_base")"),
        Field("XiaomiWebGameBase", &S::XiaomiWebGameBase, R"(setting:"xiaomi_webgame_base")"),
        Field("VivoPayBase", &S::VivoPayBase, R"(setting:"vivo_pay_base")"),
        Field("MidasPublicHost", &S::MidasPublicHost, R"(setting:"midas_public_host")"),
        Field("OppoVerifyKey", &S::OppoVerifyKey, R"(setting:"oppo_verify_key")"),
        Field("SamsungPayHost", &S::SamsungPayHost, R"(setting:"samsung_pay_host")"),
        Field("HaixinPayee", &S::HaixinPayee, R"(setting:"haixin_payee")"),
        Field("WechatAPIBase", &S::WechatAPIBase, R"(setting:"wechat_api_base")"),
        Field("QQMiniGameBase", &S::QQMiniGameBase, R"(setting:"qq_minigame_base")"),
        Field("OppoMiniGameBase", &S::OppoMiniGameBase, R"(setting:"oppo_minigame_base")"),
        Field("ToutiaoVerifyKey", &S::ToutiaoVerifyKey, R"(setting:"toutiao_verify_key")"),
        Field("LorlorOrderBase", &S::LorlorOrderBase, R"(setting:"lorlor_order_base")"),
        Field("LehaiBase", &S::LehaiBase, R"(setting:"lehai_base")"),
        Field("LehaiTestBase", &S::LehaiTestBase, R"(setting:"lehai_test_base")"),
        Field("XimiPublicKey", &S::XimiPublicKey, R"(setting:"ximi_public_key")"),
        Field("RepairKey", &S::RepairKey, R"(setting:"repair_key")"),
        Field("HttpIOThreads", &S::HttpIOThreads, R"(setting:"http_io_threads")"),
        Field("HttpWorkers", &S::HttpWorkers, R"(setting:"http_workers")"),
        Field("HttpQueue", &S::HttpQueue, R"(setting:"http_queue")"),
        Field("HttpMaxConnections", &S::HttpMaxConnections, R"(setting:"http_max_connections")"),
        Field("HttpMaxConnectionsPerAddress", &S::HttpMaxConnectionsPerAddress,
              R"(setting:"http_max_connections_per_address")"),
        Field("RpcMaxConnections", &S::RpcMaxConnections, R"(setting:"rpc_max_connections")"),
        Field("HttpHeaderTimeout", &S::HttpHeaderTimeout, R"(setting:"http_header_timeout")"),
        Field("HttpBodyTimeout", &S::HttpBodyTimeout, R"(setting:"http_body_timeout")"),
        Field("HttpIdleTimeout", &S::HttpIdleTimeout, R"(setting:"http_idle_timeout")"),
        Field("HttpShutdownTimeout", &S::HttpShutdownTimeout, R"(setting:"http_shutdown_timeout")"),
        Field("HttpBodyLimit", &S::HttpBodyLimit, R"(setting:"http_body_limit")"),
        Field("HttpAppstoreBodyLimit", &S::HttpAppstoreBodyLimit,
              R"(setting:"http_appstore_body_limit")"),
        Field("BodyLogLimit", &S::BodyLogLimit, R"(setting:"body_log_limit")"),
        Field("NotifyTimeout", &S::NotifyTimeout, R"(setting:"notify_timeout")"),
        Field("TrustedProxies", &S::TrustedProxies, R"(setting:"trusted_proxies")"));
  }
};

// Reads the settings: the file named by TILLWORK_SETTINGS when set, then the
// environment variables. `getenv` answers for a variable, nothing when unset;
// `names` lists the variables set, for the settings named per pay type.
// Errors name the file or the setting, never a value.
[[nodiscard]] base::Result<DeploySettings> ReadDeploySettings(
    const std::function<std::optional<std::string>(const std::string&)>& getenv,
    const std::vector<std::string>& names = {});

// Reads the settings from the process environment and makes them current.
[[nodiscard]] base::Status LoadDeploySettings();

// The current settings; all empty before LoadDeploySettings succeeded.
std::shared_ptr<const DeploySettings> Deploy();

}  // namespace tillwork::configs
