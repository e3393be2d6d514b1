/*
 * Runs a real Client against a test configuration centre that logs each request, and judges it
 * from both ends: by the polls and fetches the centre received, and by the cached values and
 * change events the application sees. A test publishes values, starts the client, then changes the
 * centre and waits. WaitForRequests waits for the centre's side, Recorder::WaitCount for the
 * callback's, and WaitQuiet for the end of the work both belong to. Since the poller runs on its
 * own thread, a check that something did not happen only means something after such a wait.
 */
#include "confcenter/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "confcenter/backup.h"
#include "platform/base/format.h"
#include "testing/confcenter/config_center.h"
#include "testing/confcenter/work_dir.h"
#include "testing/env.h"

namespace tillwork::confcenter {
namespace {

using std::chrono::milliseconds;
using tillwork::testing::ConfigCenter;
using tillwork::testing::HttpRequest;

// In the order of Timing: pause, long poll, fetch. The long poll's 5 s must stay well above the
// time the centre holds an idle poll, or idle polls would end as timeouts.
constexpr Timing kFast{milliseconds(20), milliseconds(5000), milliseconds(2000)};

// A centre that holds idle long polls briefly, so tests that wait for the
// poller to go quiet are quick.
class Centre : public ConfigCenter {
 public:
  // With the 20 ms pause of kFast an idle round takes about 120 ms, so the two polls WaitQuiet
  // needs cost roughly a quarter of a second.
  Centre() : ConfigCenter(Options{.poll_wait = milliseconds(100)}) {}
};

// The local copy stays off, as Conf defaults it, so a test that turns it on also needs a
// TempWorkDir. AppID and Cluster give the backup its name, ".pay_default".
Conf ConfFor(const std::string& addr, std::vector<std::string> namespaces) {
  Conf c;
  c.AppID = "pay";
  c.Cluster = "default";
  c.NameSpaceNames = std::move(namespaces);
  c.IP = addr;
  c.TagName = "yaml";
  return c;
}

// Requests with another path count as long polls in the helpers below.
bool IsFetch(const HttpRequest& r) { return r.path.starts_with("/configs/"); }

// Long polls received after the last fetch: once there is one, the poller has
// finished the pump of that fetch, hand-over included.
size_t PollsAfterLastFetch(const std::vector<HttpRequest>& rs) {
  size_t n = 0;
  // A fetch resets the count: poll, fetch, poll, poll gives 1, 0, 1, 2.
  for (const auto& r : rs) n = IsFetch(r) ? 0 : n + 1;
  return n;
}

// Waits until the poller is idle again after its last fetch.
void WaitQuiet(const ConfigCenter& cc) {
  // Two polls, because the second is sent only after the first ended without leading to a fetch.
  // Polls logged before a change count too, so after changing the centre a test must first wait
  // for the resulting fetch or event. On a timeout ASSERT leaves only this helper; the calling
  // test goes on with a failure recorded.
  ASSERT_TRUE(cc.WaitForRequests([](const auto& rs) { return PollsAfterLastFetch(rs) >= 2; }));
}

// Change events as the callback saw them, with the cached value of every
// changed key at the moment the callback ran.
class Recorder {
 public:
  explicit Recorder(Client& client) : client_(client) {}

  void operator()(const ChangeEvent& e) {
    std::map<std::string, std::string> seen;
    for (const auto& [k, ch] : e.Changes) {
      seen[k] = client_.GetStringValueWithNameSpace(e.Namespace, k, "<none>");
    }
    // Both vectors grow under one lock, so events_[i] and seen_[i] belong to the same callback
    // run.
    std::lock_guard lock(mu_);
    events_.push_back(e);
    seen_.push_back(std::move(seen));
    cv_.notify_all();
  }

  // False after 10 s. More than n events also satisfy it, so tests that need an exact number check
  // the size after WaitQuiet.
  bool WaitCount(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return events_.size() >= n; });
  }
  // A copy, so the caller can read it while the callback thread appends.
  std::vector<ChangeEvent> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::map<std::string, std::string>> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  Client& client_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ChangeEvent> events_;
  std::vector<std::map<std::string, std::string>> seen_;
};

TEST(ConfcenterChangeType, Texts) {
  struct Case {
    int value;
    const char* text;
  };
  // Values on both sides of the range 0 to 2 fall to the last text.
  for (auto c : {Case{0, "ADD"}, Case{1, "MODIFY"}, Case{2, "DELETE"}, Case{7, "UNKNOW"},
                 Case{-1, "UNKNOW"}}) {
    EXPECT_EQ(ChangeType(c.value).String(), c.text);
  }
  EXPECT_EQ(base::Sprintf("%v", DELETE), "DELETE");
}

// A name "" or an id 0 is left out of its JSON object, while the rest of the object is still
// written. An unknown namespace has the id -1, which is not left out, so a first poll does send
// it.
TEST(ConfcenterNotifications, ListLeavesOutEmptyNamesAndZeroIds) {
  notificatonRepo repo;
  repo.setNotificationID("", 3);
  EXPECT_EQ(repo.toString(), R"([{"notificationId":3}])");
  notificatonRepo zero;
  zero.setNotificationID("a\"b", 0);
  EXPECT_EQ(zero.toString(), R"([{"namespaceName":"a\"b"}])");
  EXPECT_EQ(notificatonRepo().getNotificationID("x"), -1);
}

// Decoding mirrors the omissions of the list: the object {} is a valid entry with id 0. A member
// of the wrong type fails the whole answer, and so does a number with a fraction.
TEST(ConfcenterNotifications, AnswerDecoding) {
  auto ok = parseNotifications(R"([{"namespaceName":"a","notificationId":5},{}])");
  ASSERT_TRUE(ok.has_value());
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].NamespaceName, "a");
  EXPECT_EQ((*ok)[0].NotificationID, 5);
  EXPECT_EQ((*ok)[1].NotificationID, 0);
  struct Case {
    const char* body;
    const char* error;
  };
  for (auto c :
       {Case{"", "decoding notifications: invalid JSON at byte 1"},
        Case{R"({"namespaceName":"a"})", "decoding notifications: not a JSON array"},
        Case{R"([{"notificationId":"5"}])",
             "decoding notifications: notificationId is not an integer"},
        Case{R"([{"notificationId":1.5}])",
             "decoding notifications: notificationId is not an integer"},
        Case{R"([{"namespaceName":1}])", "decoding notifications: namespaceName is not a text"}}) {
    auto r = parseNotifications(c.body);
    ASSERT_FALSE(r.has_value()) << c.body;
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

// The ids a long poll sent, by namespace.
std::map<std::string, int64_t> SentIds(const HttpRequest& poll) {
  std::map<std::string, int64_t> out;
  // A poll without the parameter becomes "", which does not parse, so the absence is reported here
  // and the map stays empty. Comparing maps also makes the order of the sent list irrelevant.
  auto list = parseNotifications(poll.Query("notifications").value_or(""));
  EXPECT_TRUE(list.has_value());
  if (list) {
    for (const auto& n : *list) out[n.NamespaceName] = n.NotificationID;
  }
  return out;
}

TEST(ConfcenterClient, FirstStartFetchesEveryNamespaceAndDeliversNothing) {
  Centre cc;
  cc.Publish("application", {{"k", "v"}, {"empty", ""}});
  cc.Publish("host.yaml", {{"content", "listen_port: 1\n"}});
  Client client(ConfFor(cc.Addr(), {"application", "host.yaml"}), kFast);
  ASSERT_TRUE(client.Start().has_value());

  // Filled by Start itself, in the caller's thread.
  EXPECT_EQ(client.GetStringValue("k", "def"), "v");
  // A key that exists with an empty value reads like a missing one.
  EXPECT_EQ(client.GetStringValue("empty", "def"), "def");
  EXPECT_EQ(client.GetStringValue("missing", "def"), "def");
  EXPECT_EQ(client.GetNameSpaceContent("host.yaml", ""), "listen_port: 1\n");
  auto fetches = cc.Fetches();
  ASSERT_EQ(fetches.size(), 2u);
  // Query gives an optional, so this asks for a parameter that is present but empty: no release
  // key is stored before the first fetch.
  for (const auto& f : fetches) EXPECT_EQ(f.Query("releaseKey"), "");

  Recorder rec(client);
  client.OnConfigChange([&](const ChangeEvent& e) { rec(e); });
  WaitQuiet(cc);
  EXPECT_TRUE(rec.Events().empty());
  EXPECT_EQ(cc.Fetches().size(), 2u);
  // Both ids are stored: later polls name them with the centre's ids.
  EXPECT_EQ(SentIds(cc.Polls().back()),
            (std::map<std::string, int64_t>{{"application", 1}, {"host.yaml", 1}}));
  // And both release keys: a new notification fetches with the stored key.
  cc.Notify("host.yaml");
  // Two fetches came from Start; the third answers the notification.
  ASSERT_TRUE(cc.WaitForRequests(
      [](const auto& rs) { return std::count_if(rs.begin(), rs.end(), IsFetch) == 3; }));
  EXPECT_EQ(cc.Fetches().back().Query("releaseKey"), cc.ReleaseKey("host.yaml"));
}

TEST(ConfcenterClient, OneFetchAddsChangesAndDropsKeys) {
  Centre cc;
  cc.Publish("application", {{"b", "1"}, {"c", "2"}, {"d", "same"}});
  Client client(ConfFor(cc.Addr(), {"application"}), kFast);
  ASSERT_TRUE(client.Start().has_value());
  Recorder rec(client);
  client.OnConfigChange([&](const ChangeEvent& e) { rec(e); });

  // A publish replaces the whole namespace: "c" is left out and so counts as deleted, "a" is new,
  // "b" differs, and "d" keeps its value and must not appear in the event.
  cc.Publish("application", {{"a", "new"}, {"b", "2"}, {"d", "same"}});
  ASSERT_TRUE(rec.WaitCount(1));
  WaitQuiet(cc);
  auto events = rec.Events();
  // Three changed keys from one fetch make one event, not three.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Namespace, "application");
  EXPECT_EQ(events[0].Changes,
            (std::map<std::string, Change>{
                {"a", {"", "new", ADD}}, {"b", {"1", "2", MODIFY}}, {"c", {"2", "", DELETE}}}));
  // The cache was current when the callback ran.
  EXPECT_EQ(rec.Seen()[0],
            (std::map<std::string, std::string>{{"a", "new"}, {"b", "2"}, {"c", "<none>"}}));
  auto keys = client.GetAllKeys("application");
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "d"}));
}

TEST(ConfcenterClient, UnchangedReleaseStoresTheNewIdWithoutAnEvent) {
  Centre cc;
  cc.Publish("application", {{"k", "v"}});
  Client client(ConfFor(cc.Addr(), {"application"}), kFast);
  ASSERT_TRUE(client.Start().has_value());
  Recorder rec(client);
  client.OnConfigChange([&](const ChangeEvent& e) { rec(e); });

  cc.Notify("application");  // id 2, same release: the fetch answers 304
  ASSERT_TRUE(cc.WaitForRequests(
      [](const auto& rs) { return std::count_if(rs.begin(), rs.end(), IsFetch) == 2; }));
  WaitQuiet(cc);
  EXPECT_EQ(SentIds(cc.Polls().back()), (std::map<std::string, int64_t>{{"application", 2}}));
  // Had the id stayed at 1, the centre would report the namespace at every poll and the fetches
  // would go on past two.
  EXPECT_EQ(cc.Fetches().size(), 2u);
  EXPECT_TRUE(rec.Events().empty());
  EXPECT_EQ(client.GetStringValue("k", ""), "v");
}

size_t FetchCount(const std::vector<HttpRequest>& rs) {
  return static_cast<size_t>(std::count_if(rs.begin(), rs.end(), IsFetch));
}

// A refused poll ends Start with an error, but once the client is running it only delays the
// update: the poller asks again after its pause.
TEST(ConfcenterClient, RefusedLongPollIsAnErrorRetriedByThePoller) {
  Centre cc;
  cc.Publish("application", {{"k", "v"}});
  cc.RefusePolls(503);
  Client refused(ConfFor(cc.Addr(), {"application"}), kFast);
  auto st = refused.Start();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "long poll: status 503");

  cc.RefusePolls(0);
  Client client(ConfFor(cc.Addr(), {"application"}), kFast);
  ASSERT_TRUE(client.Start().has_value());
  cc.RefusePolls(503);
  cc.Set("application", "k", "v2");
  // The poller keeps asking, and fetches once the centre answers again.
  size_t before = cc.Requests().size();
  // Three further requests show that a failed poll does not end the poller's loop.
  ASSERT_TRUE(cc.WaitForRequests([&](const auto& rs) { return rs.size() >= before + 3; }));
  // This one fetch is from the second client's Start; the first client failed at its poll, before
  // fetching anything.
  EXPECT_EQ(cc.Fetches().size(), 1u);
  cc.RefusePolls(0);
  ASSERT_TRUE(cc.WaitForRequests([](const auto& rs) { return FetchCount(rs) == 2; }));
  WaitQuiet(cc);
  EXPECT_EQ(client.GetStringValue("k", ""), "v2");
}

TEST(ConfcenterClient, RefusedFetchAtStartFailsIt) {
  // With the local copy off no status is excused, and the error names both the namespace and the
  // status.
  for (int status : {500, 404, 403}) {
    Centre cc;
    cc.Publish("application", {{"k", "v"}});
    cc.RefuseFetches(status);
    Client client(ConfFor(cc.Addr(), {"application"}), kFast);
    auto st = client.Start();
    ASSERT_FALSE(st.has_value()) << status;
    EXPECT_EQ(st.error().Text(),
              base::Sprintf("fetch of namespace application: status %d", status));
  }
}

// The poll reports id 2, but the fetch is refused, so the client keeps id 1 and the centre reports
// 2 again at the next poll. Recording the id before the fetch succeeds would lose "v2" until a
// later release.
TEST(ConfcenterClient, ReleaseRefusedOnceIsFetchedAtTheNextPoll) {
  Centre cc;
  cc.Publish("application", {{"k", "v1"}});
  Client client(ConfFor(cc.Addr(), {"application"}), kFast);
  ASSERT_TRUE(client.Start().has_value());
  Recorder rec(client);
  client.OnConfigChange([&](const ChangeEvent& e) { rec(e); });

  cc.RefuseFetches(500);
  cc.Set("application", "k", "v2");
  ASSERT_TRUE(cc.WaitForRequests([](const auto& rs) { return FetchCount(rs) == 2; }));
  // The id was not recorded as handled: the centre reports the release again.
  EXPECT_EQ(SentIds(cc.Polls().back()), (std::map<std::string, int64_t>{{"application", 1}}));
  cc.RefuseFetches(0);
  ASSERT_TRUE(rec.WaitCount(1));
  WaitQuiet(cc);
  EXPECT_EQ(client.GetStringValue("k", ""), "v2");
  // The refused fetch left the cache alone, so the event still starts from "v1".
  EXPECT_EQ(rec.Events()[0].Changes, (std::map<std::string, Change>{{"k", {"v1", "v2", MODIFY}}}));
  EXPECT_EQ(SentIds(cc.Polls().back()), (std::map<std::string, int64_t>{{"application", 2}}));
}

std::string FileBytes(const std::string& path) {
  // A function that returns a value cannot use ASSERT, so a failed read is recorded and "" handed
  // back.
  auto bytes = ReadWholeFile(path);
  EXPECT_TRUE(bytes.has_value()) << path;
  return bytes.value_or("");
}

// Start takes each namespace from the centre where it can and fills the gaps from the backup. The
// steps leave the centre and the file with different values, so each assertion shows which source
// was used.
TEST(ConfcenterClient, PartialFirstLoadTakesTheRestFromTheBackupAndKeepsIt) {
  tillwork::testing::TempWorkDir dir;
  Centre cc;
  cc.Publish("application", {{"k", "v1"}});
  cc.Publish("host.yaml", {{"content", "listen_port: 1\n"}});
  Conf c = ConfFor(cc.Addr(), {"application", "host.yaml"});
  c.EnableLocalCache = true;
  {
    // The first client writes the backup, and the end of the block stops it before the file is
    // read.
    Client first(c, kFast);
    ASSERT_TRUE(first.Start().has_value());
  }
  const std::string backup = FileBytes(".pay_default");

  cc.Publish("application", {{"k", "v2"}});
  cc.Publish("host.yaml", {{"content", "listen_port: 2\n"}});
  cc.RefuseFetchesOf("host.yaml", 500);

  // Without the local copy the namespace is missing: no start.
  Conf plain = c;
  plain.EnableLocalCache = false;
  auto st = Client(plain, kFast).Start();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "fetch of namespace host.yaml: status 500");

  Client client(c, kFast);
  ASSERT_TRUE(client.Start().has_value());
  EXPECT_EQ(client.GetStringValue("k", ""), "v2");
  EXPECT_EQ(client.GetNameSpaceContent("host.yaml", ""), "listen_port: 1\n");
  // The file does not yet hold "v2": it is left untouched while a followed namespace has not come
  // from the centre, so it never mixes a new fetch with an old fallback.
  EXPECT_EQ(FileBytes(".pay_default"), backup);

  // Once the centre gives the namespace, the copy is rewritten whole.
  cc.RefuseFetchesOf("host.yaml", 0);
  // The three clients' starts each asked for host.yaml once, so the fourth request is from this
  // client's poller. It may still be a refused one.
  ASSERT_TRUE(cc.WaitForRequests([](const auto& rs) {
    return std::count_if(rs.begin(), rs.end(), [](const HttpRequest& r) {
             return r.path == "/configs/pay/default/host.yaml";
           }) >= 4;
  }));
  // This wait proves the success: while host.yaml is refused its id stays unrecorded, so each poll
  // leads to another fetch and two polls in a row cannot occur.
  WaitQuiet(cc);
  EXPECT_EQ(client.GetNameSpaceContent("host.yaml", ""), "listen_port: 2\n");
  namespaceCache reread;
  ASSERT_TRUE(reread.load(".pay_default").has_value());
  // "v2" was fetched long before host.yaml, yet is written only now, together with it.
  EXPECT_EQ(reread.snapshot(), (Snapshot{{"application", {{"k", "v2"}}},
                                         {"host.yaml", {{"content", "listen_port: 2\n"}}}}));

  // A namespace the backup lacks cannot stand in: the fetch's error.
  cc.Publish("extra", {{"x", "1"}});
  cc.RefuseFetchesOf("extra", 502);
  // The local copy is still on here; it is the lack of "extra" in the file that makes the start
  // fail.
  Conf more = c;
  more.NameSpaceNames.push_back("extra");
  st = Client(more, kFast).Start();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "fetch of namespace extra: status 502");
}

// Follows the fallback through its three outcomes when even the first poll fails: local copy off,
// on without a file, and on with a file.
TEST(ConfcenterClient, UnreachableAtStart) {
  tillwork::testing::TempWorkDir dir;
  // Nothing listens on this port, so connecting to it fails.
  int port = tillwork::testing::FreePort();
  std::string dead = "127.0.0.1:" + std::to_string(port);

  // Without the local copy the poll's error is returned.
  Client plain(ConfFor(dead, {"application"}), kFast);
  auto st = plain.Start();
  ASSERT_FALSE(st.has_value());
  // Only the beginning is compared, as the reason after it comes from the network layer.
  EXPECT_TRUE(st.error().Text().starts_with("Get \"http://" + dead + "/notifications/v2\": "))
      << st.error().Text();

  // With it but no backup file: the file's open error.
  Conf local = ConfFor(dead, {"application"});
  local.EnableLocalCache = true;
  Client missing(local, kFast);
  st = missing.Start();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "open .pay_default: No such file or directory");

  // A backup written by an earlier run stands in for the centre.
  {
    Centre cc;
    cc.Publish("application", {{"k", "line\nbreak"}, {"empty", ""}});
    cc.Publish("host.yaml", {{"content", "listen_port: 8080\n"}});
    // The same AppID and Cluster as in `local`, so both clients use the same backup file although
    // their addresses differ.
    Conf c = ConfFor(cc.Addr(), {"application", "host.yaml"});
    c.EnableLocalCache = true;
    Client first(c, kFast);
    ASSERT_TRUE(first.Start().has_value());
  }
  Client fallback(local, kFast);
  ASSERT_TRUE(fallback.Start().has_value());
  EXPECT_EQ(fallback.GetStringValue("k", ""), "line\nbreak");
  // The key with the empty value survived the file too; only GetAllKeys can show that, as a lookup
  // would give the default.
  EXPECT_EQ(fallback.GetAllKeys("application").size(), 2u);
  // `local` follows "application" alone, yet host.yaml is there: the whole file is loaded, not
  // just the followed namespaces.
  EXPECT_EQ(fallback.GetNameSpaceContent("host.yaml", ""), "listen_port: 8080\n");
}

TEST(ConfcenterClient, AddressesAreEscapedAsQueryComponents) {
  Centre cc;
  // Each publish raises the id by one, which gives the 5 expected in the later polls.
  for (int k = 0; k < 5; ++k) cc.Publish("a", {{"k", std::to_string(k)}});  // id 5
  // "b c" is never published: the centre does not report it, its id stays -1, it is not fetched,
  // and the start succeeds all the same.
  Conf c = ConfFor(cc.Addr(), {"a", "b c"});
  c.AppID = "pay app";
  c.Cluster = "x&y";
  Client client(c, kFast);
  ASSERT_TRUE(client.Start().has_value());
  WaitQuiet(cc);

  auto polls = cc.Polls();
  // Space becomes "+" and "&" becomes "%26"; an unescaped "&" would cut the cluster short and
  // begin another parameter.
  const std::string prefix = "/notifications/v2?appId=pay+app&cluster=x%26y&notifications=";
  const std::string a1 = "%7B%22namespaceName%22%3A%22a%22%2C%22notificationId%22%3A-1%7D";
  const std::string b1 = "%7B%22namespaceName%22%3A%22b+c%22%2C%22notificationId%22%3A-1%7D";
  // One object per namespace, in no set order.
  EXPECT_TRUE(polls[0].target == prefix + "%5B" + a1 + "%2C" + b1 + "%5D" ||
              polls[0].target == prefix + "%5B" + b1 + "%2C" + a1 + "%5D")
      << polls[0].target;
  std::string sent = polls.back().Query("notifications").value_or("");
  EXPECT_TRUE(
      sent ==
          R"([{"namespaceName":"a","notificationId":5},{"namespaceName":"b c","notificationId":-1}])" ||
      sent ==
          R"([{"namespaceName":"b c","notificationId":-1},{"namespaceName":"a","notificationId":5}])")
      << sent;

  auto fetches = cc.Fetches();
  ASSERT_EQ(fetches.size(), 1u);
  // The same escaping applies to the path segments, hence "pay+app" there as well.
  EXPECT_EQ(fetches[0].target, "/configs/pay+app/x%26y/a?releaseKey=&ip=" + getLocalIP());
  std::string ip = getLocalIP();
  EXPECT_FALSE(ip.starts_with("127.")) << ip;
}

TEST(ConfcenterClient, CallbackSeesEveryChangeOnceInOrder) {
  Centre cc;
  cc.Publish("application", {{"k", "v0"}});
  Client client(ConfFor(cc.Addr(), {"application"}), kFast);
  ASSERT_TRUE(client.Start().has_value());
  Recorder rec(client);
  client.OnConfigChange([&](const ChangeEvent& e) { rec(e); });

  for (int n = 1; n <= 3; ++n) {
    // Each change is awaited before the next is made, because a fetch brings the current state
    // only and two quick changes could arrive as one event.
    cc.Set("application", "k", "v" + std::to_string(n));
    ASSERT_TRUE(rec.WaitCount(n));
  }
  cc.Delete("application", "k");
  ASSERT_TRUE(rec.WaitCount(4));
  WaitQuiet(cc);
  auto events = rec.Events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[3].Changes, (std::map<std::string, Change>{{"k", {"v3", "", DELETE}}}));
  auto seen = rec.Seen();
  for (int n = 1; n <= 3; ++n) {
    std::string want = "v" + std::to_string(n);
    // For n = 1 the event is "v0" to "v1"; each old value is the new value of the event before.
    EXPECT_EQ(events[n - 1].Changes.at("k"), (Change{"v" + std::to_string(n - 1), want, MODIFY}));
    EXPECT_EQ(seen[n - 1].at("k"), want);
  }
}

// The queue has no buffer and no taker, so the poller blocks in the hand-over. Stop waits for the
// poller and must therefore release that hand-over first, or it would never return.
TEST(ConfcenterClient, StopReleasesAnEventWaitingForHandOver) {
  Centre cc;
  cc.Publish("application", {{"k", "v0"}});
  Client client(ConfFor(cc.Addr(), {"application"}), kFast);
  ASSERT_TRUE(client.Start().has_value());
  auto queue = client.WatchUpdate();  // nobody takes from it
  EXPECT_EQ(client.WatchUpdate(), queue);
  cc.Set("application", "k", "v1");
  ASSERT_TRUE(cc.WaitForRequests(
      [](const auto& rs) { return std::count_if(rs.begin(), rs.end(), IsFetch) == 2; }));
  EXPECT_TRUE(client.Stop().has_value());
  // The cache is updated before the hand-over, so dropping the event does not lose the value.
  EXPECT_EQ(client.GetStringValue("k", ""), "v1");
  // The test's own pointer keeps the queue alive after the client let go of it; Pop then returns
  // empty instead of blocking or giving out the dropped event.
  EXPECT_FALSE(queue->Pop().has_value());
}

TEST(ConfcenterClient, StopEndsThePauseAtOnce) {
  Centre cc;
  cc.Publish("application", {{"k", "v"}});
  Timing slow = kFast;
  slow.PollerInterval = std::chrono::hours(1);
  Client client(ConfFor(cc.Addr(), {"application"}), slow);
  ASSERT_TRUE(client.Start().has_value());
  EXPECT_TRUE(client.Stop().has_value());  // would wait an hour otherwise
  // The one poll is from Start's own fill; the poller thread sent none.
  EXPECT_EQ(cc.Polls().size(), 1u);
}

}  // namespace
}  // namespace tillwork::confcenter
