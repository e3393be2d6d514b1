// tw_roads: the two roads of a running tillwork side by side with the bare
// statement each one stores, on the same MariaDB at the same concurrency:
//   order     Order over RPC through the naming server (priced, stored, unified
//             at the WeChat stand-in)  vs  a prepared INSERT of the same row;
//   callback  a signed WeChat payment notice to the callback route (verified,
//             paid, delivered to the game server)  vs  an UPDATE by primary key.
// Beside each road its floor: per request the statements the service runs for
// it (the same prepared texts, the same transaction, on the same MariaDB), the
// same signed HTTPS unified order to the same WeChat stand-in or the same JSON
// notice to the same game server, and one loopback round trip standing for the
// inbound request. At 1, 16 and 64 callers, tillwork, raw and floor alternating,
// two rounds each; "floor ×" is tillwork's rate over the floor's, its per-round
// spread beside it, "cpu µs" tillwork's CPU per request (when this tool
// started it) and "floor cpu µs" the floor callers' own threads' CPU per
// request (not their peers': the echo end of the hop, the stand-ins, MariaDB).
// Every order must get status 0 in its reply and its row, every callback the
// provider's success answer and a delivered order (5), floor ones alike;
// anything else fails the run instead of giving a figure.
//
//   [TW_ROADS_CALLERS=16,64] build/bench/roads/tw_roads [seconds per point, default 3]
//
// Where it runs: against the stack of `scripts/run.sh --verify` when one is up
// (the TILLWORK_STACK_* and confcenter_* variables when exported, else
// $BUILD_DIR/run/stack.env); otherwise it starts its own: a throwaway MariaDB
// and Redis (scripts/with-servers.sh), the local stack in this process with
// test mode off, and the tillwork binary.

#include <curl/curl.h>
#include <fcntl.h>
#include <mysql.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "confcenter/client.h"
#include "configs/config.h"
#include "corvel/client/client.h"
#include "corvel/registry/nacos/nacos.h"
#include "corvel/settings.h"
#include "platform/crypto/crypto.h"
#include "testing/env.h"
#include "testing/stack/stack.h"
#include "testing/wechatpay/wechatpay_server.h"
#include "tillkit/protocol/pay.pb.h"
#include "tillkit/protocol/text.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace tw = tillwork;

constexpr int kCallers[] = {1, 16, 64};
// Report pairs the rounds of a service figure with those of its floor by index to get the
// per-round spread, so both need the same number of rounds.
constexpr int kRounds = 2;
// Unpaid orders (and raw rows) ready before each callback (and update) point.
constexpr size_t kReserve = 40000;
// These names select the demo rows: Discover looks up the price by merchant and goods tag, and the
// channel by app and pay type, and ends the run when either is missing.
constexpr char kAppID[] = "demo-app";
constexpr char kMchID[] = "demo-mch";
constexpr char kGoodsTag[] = "gold_60";
constexpr char kPayType[] = "wechat";
constexpr int kDelivered = 5;

// Ends the run from whichever thread calls it. The text goes to standard error, so it does not mix
// with the table, and noreturn spares callers a value for the failing case.
[[noreturn]] void Die(const std::string& message) {
  std::fprintf(stderr, "tw_roads: %s\n", message.c_str());
  std::exit(1);
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The caller counts to run: TW_ROADS_CALLERS (say "16,64") or all of kCallers.
std::vector<int> Callers() {
  std::vector<int> out;
  std::stringstream list(Getenv("TW_ROADS_CALLERS"));
  for (std::string item; std::getline(list, item, ',');) {
    // atoi gives 0 for an empty or non-numeric item, and those are dropped with the negative ones:
    // "16,,x,64" yields 16 and 64.
    if (int n = std::atoi(item.c_str()); n > 0) out.push_back(n);
  }
  if (out.empty()) out.assign(std::begin(kCallers), std::end(kCallers));
  return out;
}

// Uses localtime_r with a struct of its own because caller threads format times at the same
// moment; localtime would share one static buffer between them.
std::tm LocalNow() {
  std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  return t;
}

// The local time in one of the forms below.
enum class Form { Month, Date, Time, Compact };
std::string TimeText(Form form) {
  std::tm t = LocalNow();
  char buf[64];
  switch (form) {
    case Form::Month:
      // tm_year counts from 1900 and tm_mon from 0, so March 2026 is 126 and 2 and prints as 2603.
      std::snprintf(buf, sizeof buf, "%02d%02d", t.tm_year % 100, t.tm_mon + 1);
      break;
    case Form::Date:
      std::strftime(buf, sizeof buf, "%Y-%m-%d", &t);
      break;
    case Form::Time:
      std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &t);
      break;
    case Form::Compact:
      std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &t);
      break;
  }
  return buf;
}

// Order numbers of this month: YYMM, six digits of this run, a counter.
class OrderNumbers {
 public:
  // The six random digits make it unlikely that two runs in one month share numbers: a draw of 42
  // in March 2026 gives the head 2603000042. The head is set once, so numbers and table stay the
  // same for the whole run.
  OrderNumbers() {
    std::mt19937_64 rng{std::random_device{}()};
    char head[32];
    std::snprintf(head, sizeof head, "%s%06llu", TimeText(Form::Month).c_str(),
                  static_cast<unsigned long long>(rng() % 1000000));
    head_ = head;
  }
  // Callers on many threads share the counter, and fetch_add hands each of them a different value.
  // With the head 2603000042 the first number is 260300004200000000: 18 digits and nothing else,
  // which CountNotAt relies on when it builds its list.
  std::string Next() {
    char tail[16];
    std::snprintf(tail, sizeof tail, "%08llu",
                  static_cast<unsigned long long>(counter_.fetch_add(1)));
    return head_ + tail;
  }
  // Named from the first four digits of the head, as in order_2603. The raw and floor statements
  // write to this table and Check reads it.
  std::string Table() const { return "order_" + head_.substr(0, 4); }

 private:
  std::string head_;
  std::atomic<uint64_t> counter_{0};
};

// ---- MariaDB, raw ------------------------------------------------------------

struct DbTarget {
  std::string host, user, password, database;
  int port = 0;
};

MYSQL* Connect(const DbTarget& d) {
  MYSQL* m = mysql_init(nullptr);
  if (mysql_real_connect(m, d.host.c_str(), d.user.c_str(), d.password.c_str(), d.database.c_str(),
                         static_cast<unsigned>(d.port), nullptr, 0) == nullptr) {
    // The message lives inside the handle, so it is copied before mysql_close frees it.
    std::string err = mysql_error(m);
    mysql_close(m);
    Die("MariaDB: " + err);
  }
  return m;
}

void Run(MYSQL* m, const std::string& sql) {
  if (mysql_query(m, sql.c_str()) != 0) Die("MariaDB: " + std::string(mysql_error(m)));
  // An INSERT has no result set and gives null here. A statement that has one must have it read,
  // or the next query on this connection fails as out of sync.
  if (MYSQL_RES* r = mysql_store_result(m)) mysql_free_result(r);
}

// Reads the whole result into strings. SQL NULL becomes an empty string, so callers cannot tell
// the two apart. A statement without a result set gives no rows.
std::vector<std::vector<std::string>> Select(MYSQL* m, const std::string& sql) {
  if (mysql_query(m, sql.c_str()) != 0) Die("MariaDB: " + std::string(mysql_error(m)));
  std::vector<std::vector<std::string>> out;
  MYSQL_RES* r = mysql_store_result(m);
  if (r == nullptr) return out;
  unsigned n = mysql_num_fields(r);
  while (MYSQL_ROW row = mysql_fetch_row(r)) {
    unsigned long* len = mysql_fetch_lengths(r);
    auto& o = out.emplace_back();
    for (unsigned i = 0; i < n; ++i) o.emplace_back(row[i] ? std::string(row[i], len[i]) : "");
  }
  mysql_free_result(r);
  return out;
}

// The orders among `ids` (digits only) whose status is not `status`.
size_t CountNotAt(MYSQL* m, const std::string& table, const std::vector<std::string>& ids,
                  int status) {
  // Asks in lots of 1000 to bound the length of a statement: 2500 ids make queries of 1000, 1000
  // and 500. Each lot adds the ids asked for minus the rows found at the status, so a row that is
  // missing altogether counts too: 1000 ids with 998 matches add 2.
  size_t bad = 0;
  for (size_t at = 0; at < ids.size(); at += 1000) {
    std::string list;
    size_t end = std::min(ids.size(), at + 1000);
    for (size_t i = at; i < end; ++i) list += (i == at ? "'" : ",'") + ids[i] + "'";
    auto rows =
        Select(m, "SELECT COUNT(*) FROM " + table + " WHERE status = " + std::to_string(status) +
                      " AND orderid IN (" + list + ")");
    bad += (end - at) - std::stoull(rows.at(0).at(0));
  }
  return bad;
}

// A prepared statement with string parameters (the server converts them).
class Prepared {
 public:
  Prepared(MYSQL* m, const std::string& sql) : stmt_(mysql_stmt_init(m)) {
    if (mysql_stmt_prepare(stmt_, sql.data(), sql.size()) != 0) {
      Die("MariaDB prepare: " + std::string(mysql_stmt_error(stmt_)));
    }
  }
  ~Prepared() { mysql_stmt_close(stmt_); }
  // Binds the arguments and runs the statement; false with the error in err.
  bool Execute(std::vector<std::string>& args, std::string& err) {
    // Both vectors get their full size before the loop because the bind entries hold addresses
    // into them and into the strings of args. Nothing may grow or move until mysql_stmt_execute
    // has read the values.
    std::vector<MYSQL_BIND> b(args.size());
    std::vector<unsigned long> lens(args.size());
    for (size_t i = 0; i < args.size(); ++i) {
      std::memset(&b[i], 0, sizeof b[i]);
      lens[i] = args[i].size();
      b[i].buffer_type = MYSQL_TYPE_STRING;
      b[i].buffer = args[i].data();
      b[i].buffer_length = lens[i];
      b[i].length = &lens[i];
    }
    if (mysql_stmt_bind_param(stmt_, b.data()) != 0 || mysql_stmt_execute(stmt_) != 0) {
      err = mysql_stmt_error(stmt_);
      return false;
    }
    return true;
  }
  // Rows affected, or -1 with the error in err.
  int64_t Exec(std::vector<std::string>& args, std::string& err) {
    if (!Execute(args, err)) return -1;
    // For an UPDATE this counts the rows that really changed, not those matched: writing the
    // values a row already has gives 0. For INSERT with ON DUPLICATE KEY UPDATE it is 1 for a new
    // row and 2 for a changed one.
    return static_cast<int64_t>(mysql_stmt_affected_rows(stmt_));
  }
  // Rows the statement returned, read whole and dropped, or -1 with the error in err.
  int64_t Rows(std::vector<std::string>& args, std::string& err) {
    if (!Execute(args, err)) return -1;
    // Brings all rows to the client, without which mysql_stmt_num_rows would not know the total.
    // Freeing the result afterwards leaves the statement ready for its next Execute.
    if (mysql_stmt_store_result(stmt_) != 0) {
      err = mysql_stmt_error(stmt_);
      return -1;
    }
    auto n = static_cast<int64_t>(mysql_stmt_num_rows(stmt_));
    mysql_stmt_free_result(stmt_);
    return n;
  }

 private:
  MYSQL_STMT* stmt_;
};

// Seventeen columns in the order in which OrderRow lists its values. The raw INSERT and TopUp
// match the two by position, so a change here needs the same change there.
constexpr char kOrderColumns[] =
    "orderid,platform_id,out_trade_no,attach,appid,pay_type,mchid,goodstag,price,goodsname,"
    "openid,isdebug,starttime,endtime,date,status,real_money";

// The service's own statements for one order and one callback, as its MariaDB
// general log shows them.
struct ServiceStatements {
  // Through status != 5, mark_paid changes no row for an order that is already delivered. The
  // argument orders differ: mark_paid takes the status first, mark_delivered the endtime.
  std::string insert_order, read_order, mark_paid, mark_delivered;
  explicit ServiceStatements(const std::string& table)
      : insert_order(
            "INSERT INTO " + table +
            " (`appid`,`attach`,`date`,`endtime`,`goodsname`,`goodstag`,`isdebug`,"
            "`mchid`,`openid`,`orderid`,`out_trade_no`,`pay_type`,`platform_id`,`price`,"
            "`real_money`,`starttime`,`status`) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)"),
        read_order(std::string("SELECT ") + kOrderColumns + " FROM " + table +
                   " WHERE orderid=? LIMIT 0,1"),
        mark_paid("UPDATE `" + table +
                  "` SET `status` = ?, `platform_id` = ?, `endtime` = ? WHERE orderid = ? and "
                  "status != 5"),
        mark_delivered("UPDATE " + table + " SET `endtime`=?,`status`=? WHERE orderid = ?") {}
  static constexpr char kReadApp[] = "SELECT * FROM apps WHERE appid=? LIMIT 0,1";
  // Takes order, pay type, transaction, new deadline and current time. A first notice inserts the
  // row; a repeat moves notify_until only if it names the same payment and the old deadline has
  // passed. The <=> comparison treats two NULL transaction ids as equal, where = would give NULL.
  static constexpr char kClaimPaid[] =
      "INSERT INTO order_paid (orderid, pay_type, transaction_id, notify_until) VALUES (?,?,?,?) "
      "ON DUPLICATE KEY UPDATE notify_until = IF(orderid = VALUES(orderid) AND pay_type = "
      "VALUES(pay_type) AND transaction_id <=> VALUES(transaction_id) AND notify_until < ?, "
      "VALUES(notify_until), notify_until)";
};

// An unpaid order row as the service stores one.
std::vector<std::string> OrderRow(const std::string& id, uint32_t price) {
  std::string p = std::to_string(price);
  return {id,
          "",
          id,
          "",
          kAppID,
          kPayType,
          kMchID,
          kGoodsTag,
          p,
          "60 gold",
          tw::testing::kDemoPlayerID,
          "0",
          TimeText(Form::Time),
          "0000-01-01 00:00:00",
          TimeText(Form::Date),
          "0",
          p};
}

// ---- HTTP/1.1 over one kept-alive connection ----------------------------------

class HttpConn {
 public:
  // The host goes into the Host header alone: Open connects to the loopback address whatever it
  // says. The first Post makes the connection.
  HttpConn(std::string host, int port) : host_(std::move(host)), port_(port) {}
  ~HttpConn() { Drop(); }

  // POSTs and reads the answer; a reused connection that fails before any
  // answer byte is replaced once.
  bool Post(const std::string& path, const std::string& type, const std::string& body, int& status,
            std::string& answer, std::string& err) {
    std::string req = "POST " + path + " HTTP/1.1\r\nHost: " + host_ + ":" + std::to_string(port_) +
                      "\r\nContent-Type: " + type +
                      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    // A server may close an idle connection just as the next request goes out, so a failure on a
    // reused socket without an answer byte gets a second try on a new one. A failure on a fresh
    // connection, or after part of an answer, is final.
    for (int attempt = 0; attempt < 2; ++attempt) {
      bool reused = fd_ >= 0;
      if (!reused && !Open(err)) return false;
      bool got_any = false;
      if (Exchange(req, status, answer, got_any, err)) return true;
      Drop();
      if (!reused || got_any) return false;
    }
    return false;
  }

 private:
  bool Open(std::string& err) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Bounds a single send or recv at 30 seconds. On expiry the call returns -1 and the request
    // fails, so a silent service cannot block Drive's joins for good.
    timeval tv{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      err = std::string("connect: ") + std::strerror(errno);
      Drop();
      return false;
    }
    buf_.clear();
    return true;
  }
  void Drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool Exchange(const std::string& req, int& status, std::string& answer, bool& got_any,
                std::string& err) {
    // send may take just a part of the request, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed peer into an error return; without it SIGPIPE would end the tool.
    for (size_t sent = 0; sent < req.size();) {
      ssize_t n = ::send(fd_, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) {
        err = std::string("send: ") + std::strerror(errno);
        return false;
      }
      sent += static_cast<size_t>(n);
    }
    size_t head_end;
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill(got_any, err)) return false;
    }
    std::string head = buf_.substr(0, head_end);
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // In a line such as HTTP/1.1 200 OK the code starts at offset 9. A line too short for one
    // gives 0.
    status = head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
    size_t length = 0;
    if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
      // 17 is the length of the line break plus the header name with its colon, and strtoull skips
      // the space that follows. Without this header the length stays 0 and the answer comes back
      // empty.
      length = std::strtoull(lower.c_str() + at + 17, nullptr, 10);
    }
    bool close = lower.find("\r\nconnection: close") != std::string::npos;
    // Part of the body may have arrived with the head. For a head of 120 bytes and a length of 50,
    // reading goes on until buf_ holds 120 + 4 + 50 = 174 bytes.
    while (buf_.size() < head_end + 4 + length) {
      if (!Fill(got_any, err)) return false;
    }
    answer = buf_.substr(head_end + 4, length);
    buf_.erase(0, head_end + 4 + length);
    if (close) Drop();
    return true;
  }
  bool Fill(bool& got_any, std::string& err) {
    char tmp[16384];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      err = n == 0 ? "connection closed" : std::string("recv: ") + std::strerror(errno);
      return false;
    }
    got_any = true;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  std::string host_;
  int port_;
  int fd_ = -1;
  std::string buf_;
};

// ---- the floor's own peers ------------------------------------------------------

// One libcurl handle kept by a caller: its connection stays open between posts;
// certificates are verified against TILLWORK_CA_FILE.
class Https {
 public:
  Https() : h_(curl_easy_init()) {
    if (h_ == nullptr) Die("libcurl: no handle");
    curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h_, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h_, CURLOPT_SSL_VERIFYHOST, 2L);
    if (std::string ca = Getenv("TILLWORK_CA_FILE"); !ca.empty()) {
      curl_easy_setopt(h_, CURLOPT_CAINFO, ca.c_str());
    }
    curl_easy_setopt(h_, CURLOPT_TIMEOUT_MS, 30000L);
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, &Https::OnBody);
    // Gives libcurl the address of a member, so the object has to stay where it is; copying is
    // deleted for that reason.
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &answer_);
  }
  ~Https() {
    // The handle still points at the header list, so it is released first.
    curl_easy_cleanup(h_);
    curl_slist_free_all(headers_);
  }
  Https(const Https&) = delete;
  Https& operator=(const Https&) = delete;

  // POSTs the body; the answer's status and body, or false with err.
  bool Post(const std::string& url, const std::string& type, const std::string& body, long& status,
            std::string& answer, std::string& err) {
    if (type != type_) {
      curl_slist_free_all(headers_);
      headers_ = curl_slist_append(nullptr, ("Content-Type: " + type).c_str());
      // For larger bodies libcurl can send Expect: 100-continue and wait for the server's
      // go-ahead. The empty header removes it, which keeps that wait out of the figures.
      headers_ = curl_slist_append(headers_, "Expect:");
      curl_easy_setopt(h_, CURLOPT_HTTPHEADER, headers_);
      type_ = type;
    }
    answer_.clear();
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    // libcurl keeps this pointer and makes no copy, so body has to stay alive until
    // curl_easy_perform returns.
    curl_easy_setopt(h_, CURLOPT_POSTFIELDS, body.data());
    if (CURLcode rc = curl_easy_perform(h_); rc != CURLE_OK) {
      err = std::string("POST ") + url + ": " + curl_easy_strerror(rc);
      return false;
    }
    // An HTTP error such as 500 still counts as CURLE_OK, so Post returns true and the caller has
    // to look at the status.
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &status);
    answer = answer_;
    return true;
  }

 private:
  static size_t OnBody(char* data, size_t size, size_t n, void* to) {
    static_cast<std::string*>(to)->append(data, size * n);
    return size * n;
  }
  CURL* h_;
  curl_slist* headers_ = nullptr;
  std::string type_;
  std::string answer_;
};

// A loopback peer that sends back what it reads, one thread per connection:
// the floor's stand-in for the inbound request's own round trip.
class Echo {
 public:
  Echo() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The address has port 0, so the kernel picks a free one, and getsockname reads it back for
    // the callers. The backlog leaves room for 64 callers connecting at once.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 256) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      Die(std::string("echo peer: ") + std::strerror(errno));
    }
    port_ = ntohs(a.sin_port);
    accepter_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // accept4 fails once the destructor has shut down the listening socket, and that ends this
        // thread.
        if (c < 0) return;
        std::lock_guard lock(mu_);
        peers_.emplace_back([c] {
          int one = 1;
          ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          char buf[16384];
          for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) {
            if (::send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
          }
          ::close(c);
        });
      }
    });
  }
  ~Echo() {
    ::shutdown(fd_, SHUT_RDWR);
    // The accepter has to be gone before the loop over peers_, since until then it could still add
    // a thread to the vector.
    accepter_.join();
    ::close(fd_);
    // Each peer ends when its caller has closed the connection.
    for (auto& p : peers_) p.join();
  }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread accepter_;
  std::mutex mu_;
  std::vector<std::thread> peers_;
};

// A caller's connection to the echo peer.
class Hop {
 public:
  explicit Hop(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      Die(std::string("echo peer: ") + std::strerror(errno));
    }
  }
  ~Hop() { ::close(fd_); }
  Hop(const Hop&) = delete;
  Hop& operator=(const Hop&) = delete;

  // Sends the bytes and reads them back.
  bool RoundTrip(const std::string& bytes, std::string& err) {
    if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(bytes.size())) {
      err = std::string("hop send: ") + std::strerror(errno);
      return false;
    }
    char buf[16384];
    // Counts bytes and does not compare them. The peer returns as many as it got, possibly in
    // pieces, so a finished trip leaves nothing in the socket for the next one.
    for (size_t got = 0; got < bytes.size();) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        err = "hop: connection lost";
        return false;
      }
      got += static_cast<size_t>(n);
    }
    return true;
  }

 private:
  int fd_;
};

// CPU time (user and system) the process has used so far, in microseconds.
double CpuMicros(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The process name before this point may itself hold spaces and parentheses, so fields are
  // counted from the last closing one. Adding 2 skips it and the space after it.
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  // The counters are in clock ticks. At 100 ticks a second, utime 150 and stime 50 make 200 ticks,
  // or 2,000,000 microseconds.
  return static_cast<double>(utime + stime) * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// CPU time the calling thread has used so far, in microseconds.
double ThreadCpuMicros() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// ---- the service under test --------------------------------------------------

struct Target {
  std::string service;
  std::string naming_host;
  uint64_t naming_port = 0;
  std::string http_host;
  int http_port = 0;
  DbTarget db;
  // What the stand-in provider signs with, and the names in its notices.
  std::string wechat_key, wechat_appid, wechat_mchid;
  uint32_t price = 0;
  // The floor's peers: the WeChat stand-in's unified-order address and the
  // game server's notify address.
  std::string unified_order_url, game_url;
};

// The tillwork process when this tool started it (0: unknown, no CPU figures).
pid_t service_pid = 0;

// The service's configuration as its configuration centre serves it.
tw::configs::confHost ServiceConfig() {
  auto conf = tw::confcenter::NewConfWithENV();
  if (!conf) Die("configuration centre settings: " + conf.error().Text());
  tw::confcenter::Client centre(*conf);
  if (auto st = centre.Start(); !st) Die("configuration centre: " + st.error().Text());
  tw::configs::confHost cfg;
  if (auto st = centre.Unmarshal(cfg); !st) Die("service configuration: " + st.error().Text());
  (void)centre.Stop();
  if (!cfg.DB) Die("the service configuration has no db section");
  return cfg;
}

Target Discover() {
  Target t;
  t.service = Getenv("TILLWORK_STACK_SERVICE");
  std::tie(t.naming_host, t.naming_port) = corvel::nacos::parseAddr(Getenv("TILLWORK_STACK_NACOS"));
  std::string http = Getenv("TILLWORK_STACK_HTTP");
  if (t.service.empty() || t.naming_port == 0 || !http.starts_with("http://")) {
    Die("TILLWORK_STACK_SERVICE, TILLWORK_STACK_NACOS and TILLWORK_STACK_HTTP are needed");
  }
  http = http.substr(7);
  t.unified_order_url = Getenv("TILLWORK_WECHATPAY_BASE") + "/pay/unifiedorder";
  t.game_url = Getenv("TILLWORK_STACK_GAME_URL");
  if (t.game_url.empty() || Getenv("TILLWORK_WECHATPAY_BASE").empty()) {
    Die("TILLWORK_WECHATPAY_BASE and TILLWORK_STACK_GAME_URL are needed for the floor");
  }
  t.http_host = http.substr(0, http.rfind(':'));
  t.http_port = std::atoi(http.substr(http.rfind(':') + 1).c_str());

  tw::configs::confHost cfg = ServiceConfig();
  if (cfg.SandBox) {
    Die("the service runs in test mode (sand_box): start the stack with scripts/run.sh --verify");
  }
  t.db = DbTarget{cfg.DB->Host, cfg.DB->User, cfg.DB->Pass, cfg.DB->DBName,
                  static_cast<int>(cfg.DB->Port)};
  MYSQL* m = Connect(t.db);
  auto goods = Select(m, std::string("SELECT price FROM mch_goods WHERE mchid = '") + kMchID +
                             "' AND goodstag = '" + kGoodsTag + "'");
  auto channel = Select(m, std::string("SELECT p.payment FROM payment p JOIN "
                                       "apps_payment_relation r ON r.paymentid = p.id WHERE "
                                       "r.appid = '") +
                               kAppID + "' AND p.pay_type = '" + kPayType + "'");
  mysql_close(m);
  if (goods.empty() || channel.empty()) Die("the demo app, billing point or channel is missing");
  t.price = static_cast<uint32_t>(std::stoul(goods[0][0]));
  auto settings = nlohmann::json::parse(channel[0][0], nullptr, false);
  if (!settings.is_object()) Die("the demo channel's settings are not JSON");
  t.wechat_key = settings.value("app_key", "");
  t.wechat_appid = settings.value("app_id", "");
  t.wechat_mchid = settings.value("mch_id", "");
  if (t.wechat_key.empty()) Die("the demo channel has no merchant key");
  return t;
}

// A payment notice as the provider sends it, signed with the merchant key:
// MD5 over the non-empty elements in name order, then "&key=", upper-case hex.
std::string SignedNotice(const Target& t, const std::string& order_no) {
  // The map keeps the elements in name order, so the signed text begins with appid, bank_type and
  // cash_fee. The sign element is added after hashing because it is not part of that text. Values
  // enter the XML unescaped, so none may hold < or &.
  std::map<std::string, std::string> e = {
      {"appid", t.wechat_appid},
      {"mch_id", t.wechat_mchid},
      {"nonce_str", tw::crypto::Hex(tw::crypto::RandomBytes(8))},
      {"result_code", "SUCCESS"},
      {"return_code", "SUCCESS"},
      {"openid", tw::testing::kDemoPlayerID},
      {"trade_type", "APP"},
      {"bank_type", "OTHERS"},
      {"total_fee", std::to_string(t.price)},
      {"cash_fee", std::to_string(t.price)},
      {"fee_type", "CNY"},
      {"transaction_id", "4200" + order_no},
      {"out_trade_no", order_no},
      {"time_end", TimeText(Form::Compact)},
  };
  std::string text;
  for (const auto& [k, v] : e) text += k + "=" + v + "&";
  text += "key=" + t.wechat_key;
  std::string xml = "<xml>";
  for (const auto& [k, v] : e) xml += "<" + k + ">" + v + "</" + k + ">";
  xml += "<sign>" + tw::crypto::Hex(tw::crypto::Md5(text), /*upper=*/true) + "</sign></xml>";
  return xml;
}

// ---- load -------------------------------------------------------------------

enum class Step { Ok, Fail, Done };

// The result of one caller or, once merged, of one point. nanos and ids get one entry per success,
// so failed requests appear neither in the latencies nor among the rows that Check looks up.
struct Outcome {
  size_t ok = 0, failed = 0;
  double seconds = 0;
  std::vector<int64_t> nanos;
  std::vector<std::string> ids;  // the orders or rows each success touched
  std::string first_error;
  double cpu_micros = 0;      // the service's, while the point ran (with service_pid)
  double own_cpu_micros = 0;  // the callers' own threads', while the point ran
};

// One caller: Step runs one request and names the order it touched.
class Caller {
 public:
  virtual ~Caller() = default;
  // An implementation sets id before it returns Ok, because Drive records it as a row to check,
  // and err before Fail. Done ends this caller and counts as neither. One thread uses a caller, so
  // its connections need no lock.
  virtual Step Do(std::string& id, std::string& err) = 0;
};

// Runs `callers` callers, each made in its own thread before the clock starts,
// for `seconds` or until every caller is Done.
Outcome Drive(int callers, double seconds,
              const std::function<std::unique_ptr<Caller>(int)>& make) {
  // The extra count is for the thread that runs Drive. It gets past the latch once each caller has
  // been made, so connecting and preparing statements in constructors stay outside the measured
  // time.
  std::latch ready(callers + 1);
  std::atomic<bool> go{false}, stop{false};
  // One slot per thread, sized before the first one starts. Threads write to their own slot, and
  // the slots are merged after the joins, so no lock is needed.
  std::vector<Outcome> per(static_cast<size_t>(callers));
  std::vector<std::thread> threads;
  for (int c = 0; c < callers; ++c) {
    threads.emplace_back([&, c] {
      auto caller = make(c);
      Outcome& o = per[static_cast<size_t>(c)];
      o.nanos.reserve(1 << 16);
      ready.count_down();
      while (!go.load()) std::this_thread::yield();
      // Taken after the wait, so the spinning on go is not charged to the caller.
      const double cpu_start = ThreadCpuMicros();
      std::string id, err;
      // stop is looked at between requests. One that is in flight when time runs out is finished
      // and counted, and the elapsed time covers it.
      while (!stop.load(std::memory_order_relaxed)) {
        auto t0 = Clock::now();
        Step s = caller->Do(id, err);
        auto t1 = Clock::now();
        if (s == Step::Done) break;
        if (s == Step::Fail) {
          ++o.failed;
          if (o.first_error.empty()) o.first_error = err;
          continue;
        }
        ++o.ok;
        o.ids.push_back(id);
        o.nanos.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
      }
      o.own_cpu_micros = ThreadCpuMicros() - cpu_start;
    });
  }
  ready.arrive_and_wait();
  const double cpu0 = service_pid > 0 ? CpuMicros(service_pid) : 0;
  auto begin = Clock::now();
  go.store(true);
  auto deadline = begin + std::chrono::duration<double>(seconds);
  // Lets the timer end before the deadline when the callers have all finished early, as happens
  // when a Supply runs dry.
  std::atomic<int> running{callers};
  std::thread timer([&] {
    while (Clock::now() < deadline && running.load() > 0) std::this_thread::sleep_for(5ms);
    stop.store(true);
  });
  for (auto& th : threads) {
    th.join();
    running.fetch_sub(1);
  }
  // Read before timer.join(), since the timer may still be in its 5 ms sleep. Rates use this time
  // and not the requested seconds: 3000 requests that end after 3.02 s give about 993 a second.
  double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  timer.join();
  Outcome all;
  all.seconds = elapsed;
  if (service_pid > 0) all.cpu_micros = CpuMicros(service_pid) - cpu0;
  for (auto& o : per) {
    all.ok += o.ok;
    all.failed += o.failed;
    all.own_cpu_micros += o.own_cpu_micros;
    all.nanos.insert(all.nanos.end(), o.nanos.begin(), o.nanos.end());
    all.ids.insert(all.ids.end(), o.ids.begin(), o.ids.end());
    if (all.first_error.empty()) all.first_error = o.first_error;
  }
  return all;
}

// Ids handed out to callers, each once.
class Supply {
 public:
  void Add(std::vector<std::string> ids) {
    std::lock_guard lock(mu_);
    ids_.insert(ids_.end(), std::make_move_iterator(ids.begin()),
                std::make_move_iterator(ids.end()));
  }
  // Moves an index and erases nothing. An id goes to one caller and is not put back when its
  // request fails; nullopt says that the supply is used up.
  std::optional<std::string> Take() {
    std::lock_guard lock(mu_);
    if (next_ >= ids_.size()) return std::nullopt;
    return ids_[next_++];
  }
  size_t Left() const {
    std::lock_guard lock(mu_);
    return ids_.size() - next_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> ids_;
  size_t next_ = 0;
};

// Holds what the points share: the connection for checks, the RPC client, the echo peer, the order
// numbers and the supplies. Orders, Inserts and OrderFloors store rows and pass the ids of their
// successes to a supply, from which Callbacks, Updates and CallbackFloors take them. A point runs
// through Drive and then Check.
class Bench {
 public:
  // Members are initialized in the order of their declaration, so admin_ can read t_.db; the
  // parameter t has been moved from by then.
  explicit Bench(Target t) : t_(std::move(t)), admin_(Connect(t_.db)) {
    auto registry =
        corvel::nacos::NewNacosRegistryWithDefaultConfig("", t_.naming_host, t_.naming_port);
    if (!registry) Die("naming server: " + registry.error().Text());
    corvel::RegisterRegistry(*registry);
    client_ = corvel::NewClient();
  }
  ~Bench() {
    (void)client_->Close();
    mysql_close(admin_);
  }

  Outcome Orders(int callers, double seconds) {
    // A class local to a member function has that function's access, so C may use Bench's private
    // members. Drive makes one C per thread, and they all share client_.
    struct C : Caller {
      Bench* b;
      explicit C(Bench* bench) : b(bench) {}
      Step Do(std::string& id, std::string& err) override {
        protocol::UnifiedOrder req;
        id = b->numbers_.Next();
        req.set_tradeno(id);
        req.set_appid(kAppID);
        req.set_mchid(kMchID);
        req.set_goodstag(kGoodsTag);
        req.set_goodsname("60 gold");
        req.set_paytype(kPayType);
        req.set_openid(tw::testing::kDemoPlayerID);
        req.set_clientip("127.0.0.1");
        protocol::ReplyOrder reply;
        auto ctx =
            corvel::Context::Background().WithDeadline(std::chrono::system_clock::now() + 30s);
        if (auto st = b->client_->Call(ctx, b->t_.service + ".Order", &req, &reply); !st) {
          err = st.error().Text();
          return Step::Fail;
        }
        // A call can succeed as RPC and still be refused by the service, so the reply's own status
        // has to be 0 as well.
        if (reply.status() != 0) {
          err = "reply status " + std::to_string(reply.status()) + ": " + reply.msg();
          return Step::Fail;
        }
        return Step::Ok;
      }
    };
    Outcome o = Drive(callers, seconds, [&](int) { return std::make_unique<C>(this); });
    // Reads the rows back outside the timed stretch. The ids of all successes then go to unpaid_,
    // whatever this check found.
    Check(o, 0, "order");
    unpaid_.Add(o.ids);
    return o;
  }

  Outcome Inserts(int callers, double seconds) {
    struct C : Caller {
      // The order of these members matters, as they are initialized in it: insert is prepared on
      // m, so m has to be connected first.
      Bench* b;
      MYSQL* m;
      Prepared insert;
      explicit C(Bench* bench)
          : b(bench),
            m(Connect(bench->t_.db)),
            insert(m, "INSERT INTO " + bench->numbers_.Table() + " (" + kOrderColumns +
                          ") VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)") {}
      ~C() override { mysql_close(m); }
      Step Do(std::string& id, std::string& err) override {
        id = b->numbers_.Next();
        std::vector<std::string> row = OrderRow(id, b->t_.price);
        if (insert.Exec(row, err) != 1) return Step::Fail;
        return Step::Ok;
      }
    };
    Outcome o = Drive(callers, seconds, [&](int) { return std::make_unique<C>(this); });
    Check(o, 0, "raw insert");
    raw_.Add(o.ids);
    return o;
  }

  Outcome Callbacks(int callers, double seconds) {
    // Fills the supply before the clock starts. If it still runs out, callers return Done and the
    // point ends early, with its rate taken over the shorter time.
    TopUp(unpaid_);
    struct C : Caller {
      Bench* b;
      HttpConn http;
      explicit C(Bench* bench) : b(bench), http(bench->t_.http_host, bench->t_.http_port) {}
      Step Do(std::string& id, std::string& err) override {
        auto next = b->unpaid_.Take();
        if (!next) return Step::Done;
        id = *next;
        int status = 0;
        std::string answer;
        if (!http.Post(std::string("/callback/") + kPayType + "/" + kAppID, "text/xml",
                       SignedNotice(b->t_, id), status, answer, err)) {
          return Step::Fail;
        }
        if (status != 200 ||
            answer.find("<return_code>SUCCESS</return_code>") == std::string::npos) {
          err = "answer " + std::to_string(status) + " " + answer.substr(0, 200);
          return Step::Fail;
        }
        return Step::Ok;
      }
    };
    Outcome o = Drive(callers, seconds, [&](int) { return std::make_unique<C>(this); });
    // Expects status 5 in the row, so a success answer for an order that was not delivered still
    // fails the run.
    Check(o, kDelivered, "callback");
    return o;
  }

  Outcome Updates(int callers, double seconds) {
    TopUp(raw_);
    struct C : Caller {
      Bench* b;
      MYSQL* m;
      Prepared update;
      explicit C(Bench* bench)
          : b(bench),
            m(Connect(bench->t_.db)),
            update(m, "UPDATE " + bench->numbers_.Table() +
                          " SET status = ?, platform_id = ?, endtime = ? WHERE orderid = ?") {}
      ~C() override { mysql_close(m); }
      Step Do(std::string& id, std::string& err) override {
        auto next = b->raw_.Take();
        if (!next) return Step::Done;
        id = *next;
        std::vector<std::string> args = {std::to_string(kDelivered), "4200" + id,
                                         TimeText(Form::Time), id};
        int64_t n = update.Exec(args, err);
        if (n != 1) {
          // With -1, err already holds MariaDB's message. A count of 0 is no error to the server,
          // so the text is made here.
          if (n >= 0) err = std::to_string(n) + " rows changed";
          return Step::Fail;
        }
        return Step::Ok;
      }
    };
    Outcome o = Drive(callers, seconds, [&](int) { return std::make_unique<C>(this); });
    Check(o, kDelivered, "raw update");
    return o;
  }

  // The order road's floor: the inbound hop, the signed unified order to the
  // stand-in, the service's INSERT.
  Outcome OrderFloors(int callers, double seconds) {
    struct C : Caller {
      Bench* b;
      MYSQL* m;
      Prepared insert;
      Hop hop;
      Https https;
      explicit C(Bench* bench)
          : b(bench),
            m(Connect(bench->t_.db)),
            insert(m, ServiceStatements(bench->numbers_.Table()).insert_order),
            hop(bench->echo_.Port()) {}
      ~C() override { mysql_close(m); }
      Step Do(std::string& id, std::string& err) override {
        id = b->numbers_.Next();
        // The steps run one after another, and a failure returns before the INSERT: a refused
        // order leaves no row and no id for Check.
        if (!hop.RoundTrip(b->OrderRequestBytes(id), err)) return Step::Fail;
        long status = 0;
        std::string answer;
        if (!https.Post(b->t_.unified_order_url, "text/xml", b->UnifiedOrder(id), status, answer,
                        err)) {
          return Step::Fail;
        }
        if (status != 200 || answer.find("<result_code><![CDATA[SUCCESS]]>") == std::string::npos) {
          err = "unified order " + std::to_string(status) + " " + answer.substr(0, 200);
          return Step::Fail;
        }
        const std::string p = std::to_string(b->t_.price);
        // In the service's column order: appid attach date endtime goodsname
        // goodstag isdebug mchid openid orderid out_trade_no pay_type
        // platform_id price real_money starttime status.
        std::vector<std::string> row = {kAppID,
                                        "",
                                        TimeText(Form::Date),
                                        "0000-01-01 00:00:00",
                                        "60 gold",
                                        kGoodsTag,
                                        "0",
                                        kMchID,
                                        tw::testing::kDemoPlayerID,
                                        id,
                                        id,
                                        kPayType,
                                        "",
                                        p,
                                        p,
                                        TimeText(Form::Time),
                                        "0"};
        if (insert.Exec(row, err) != 1) return Step::Fail;
        return Step::Ok;
      }
    };
    Outcome o = Drive(callers, seconds, [&](int) { return std::make_unique<C>(this); });
    Check(o, 0, "floor order");
    floor_unpaid_.Add(o.ids);
    return o;
  }

  // The callback road's floor: the inbound hop, the service's statements (the
  // app read, the paid mark's transaction, the order read), the JSON notice to
  // the game server, the delivered mark.
  Outcome CallbackFloors(int callers, double seconds) {
    TopUp(floor_unpaid_);
    struct C : Caller {
      Bench* b;
      MYSQL* m;
      // texts stands before the statements prepared from its strings, and m before both, because
      // initialization follows this order.
      ServiceStatements texts;
      Prepared read_app, claim, mark_paid, read_order, mark_delivered;
      Hop hop;
      Https https;
      explicit C(Bench* bench)
          : b(bench),
            m(Connect(bench->t_.db)),
            texts(bench->numbers_.Table()),
            read_app(m, ServiceStatements::kReadApp),
            claim(m, ServiceStatements::kClaimPaid),
            mark_paid(m, texts.mark_paid),
            read_order(m, texts.read_order),
            mark_delivered(m, texts.mark_delivered),
            hop(bench->echo_.Port()) {}
      ~C() override { mysql_close(m); }
      bool Statement(MYSQL* on, const char* sql, std::string& err) {
        if (mysql_query(on, sql) == 0) return true;
        err = mysql_error(on);
        return false;
      }
      Step Do(std::string& id, std::string& err) override {
        auto next = b->floor_unpaid_.Take();
        if (!next) return Step::Done;
        id = *next;
        const std::string tx = "4200" + id;
        if (!hop.RoundTrip(SignedNotice(b->t_, id), err)) return Step::Fail;
        std::vector<std::string> app = {kAppID};
        if (read_app.Rows(app, err) != 1) {
          if (err.empty()) err = "the app's row is missing";
          return Step::Fail;
        }
        // The deadline is in milliseconds since 1970. With now at 1,000,000 the claim lasts until
        // 1,060,000, one minute later; now itself is the fifth argument, the time an older
        // deadline would be compared with.
        const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        std::vector<std::string> claimed = {id, kPayType, tx, std::to_string(now + 60000),
                                            std::to_string(now)};
        std::vector<std::string> paid = {"2", tx, TimeText(Form::Time), id};
        // The first step that fails skips the rest, COMMIT included, and the rollback then undoes
        // what the transaction wrote. The claim has to insert a new row: a count of 2 would mean
        // that it changed one already there.
        if (!Statement(m, "START TRANSACTION", err) || claim.Exec(claimed, err) != 1 ||
            mark_paid.Exec(paid, err) != 1 || !Statement(m, "COMMIT", err)) {
          if (err.empty()) err = "paid mark changed no row";
          (void)mysql_query(m, "ROLLBACK");
          return Step::Fail;
        }
        std::vector<std::string> order = {id};
        if (read_order.Rows(order, err) != 1) {
          if (err.empty()) err = "the order's row is missing";
          return Step::Fail;
        }
        protocol::VerifyOrder verify;
        verify.set_orderno(id);
        verify.set_transactionid(tx);
        verify.set_price(b->t_.price);
        verify.set_openid(tw::testing::kDemoPlayerID);
        long status = 0;
        std::string answer;
        if (!https.Post(b->t_.game_url, "application/json; charset=utf-8", protocol::Json(verify),
                        status, answer, err)) {
          return Step::Fail;
        }
        auto reply = nlohmann::json::parse(answer, nullptr, false);
        if (status != 200 || !reply.is_object() || reply.value("status", -1) != 0) {
          err = "notice answer " + std::to_string(status) + " " + answer.substr(0, 200);
          return Step::Fail;
        }
        // The endtime comes first here and the status second, the reverse of mark_paid.
        std::vector<std::string> delivered = {TimeText(Form::Time), std::to_string(kDelivered), id};
        if (mark_delivered.Exec(delivered, err) != 1) return Step::Fail;
        return Step::Ok;
      }
    };
    Outcome o = Drive(callers, seconds, [&](int) { return std::make_unique<C>(this); });
    Check(o, kDelivered, "floor callback");
    return o;
  }

  bool Failed() const { return failed_; }

 private:
  // Unpaid rows enough for a point, stored the way the service stores orders.
  void TopUp(Supply& s) {
    // New ids are kept apart and join the supply once their rows are stored. With 39,700 left, one
    // batch of 500 is enough and brings it to 40,200; an empty supply takes 80 batches.
    std::vector<std::string> ids;
    while (s.Left() + ids.size() < kReserve) {
      // One INSERT carries 500 rows. The values are put between quotes as they are, so OrderRow
      // must not return one that contains a quote.
      std::string sql = "INSERT INTO " + numbers_.Table() + " (" + kOrderColumns + ") VALUES ";
      for (int i = 0; i < 500; ++i) {
        std::string id = numbers_.Next();
        std::string values;
        for (const std::string& v : OrderRow(id, t_.price))
          values += (values.empty() ? "'" : ",'") + v + "'";
        sql += (i == 0 ? "(" : ",(") + values + ")";
        ids.push_back(id);
      }
      Run(admin_, sql);
    }
    s.Add(std::move(ids));
  }

  // Runs after Drive has joined its threads, so admin_ has one user at a time. A bad result sets
  // failed_ for good, but the run goes on and later points still get their figures.
  void Check(const Outcome& o, int status, const char* what) {
    if (o.failed > 0) {
      std::fprintf(stderr, "tw_roads: %zu %s requests failed; first: %s\n", o.failed, what,
                   o.first_error.c_str());
      failed_ = true;
    }
    size_t bad = CountNotAt(admin_, numbers_.Table(), o.ids, status);
    if (bad > 0) {
      std::fprintf(stderr, "tw_roads: %zu of %zu %s rows did not reach status %d\n", bad,
                   o.ids.size(), what, status);
      failed_ = true;
    }
  }

  // What the inbound order request carries, about its size on the wire.
  std::string OrderRequestBytes(const std::string& id) const {
    return t_.service + ".Order " + id + kAppID + kMchID + kGoodsTag + "60 gold" + kPayType +
           tw::testing::kDemoPlayerID + "127.0.0.1";
  }

  // A unified order as the service lays it out and signs it.
  std::string UnifiedOrder(const std::string& id) const {
    using W = tw::testing::WechatPayServer;
    // A vector and not a map, because the elements have to stay in the order in which the service
    // lays them out, which is not the order of their names.
    std::vector<std::pair<std::string, std::string>> e = {
        {"appid", t_.wechat_appid},
        {"mch_id", t_.wechat_mchid},
        {"nonce_str", tw::crypto::Hex(tw::crypto::Md5(
                          id + std::to_string(Clock::now().time_since_epoch().count())))},
        {"body", "60 gold"},
        {"out_trade_no", id},
        {"total_fee", std::to_string(t_.price)},
        {"spbill_create_ip", "127.0.0.1"},
        {"trade_type", "APP"},
        {"sign", ""},
        {"notify_url", "http://" + t_.http_host + ":" + std::to_string(t_.http_port) +
                           "/callback/" + kPayType + "/" + kAppID},
    };
    // Signs while the sign element is still empty, then fills it by index: 0 is appid and 8 is
    // sign. An element added before it would shift that index.
    e[8].second = W::SignOf(e, t_.wechat_key, W::Form::Fixed);
    std::string xml = "<WxPubCreateOrderReq>";
    for (const auto& [k, v] : e) xml += "<" + k + ">" + v + "</" + k + ">";
    return xml + "</WxPubCreateOrderReq>";
  }

  Target t_;
  MYSQL* admin_;
  Echo echo_;
  std::shared_ptr<corvel::Client> client_;
  // One source for all roads and points, so a number is not given to two orders of the same run.
  OrderNumbers numbers_;
  // Separate supplies keep the roads from paying each other's orders: an id taken by Callbacks has
  // a row that neither the raw updates nor the floor have touched.
  Supply unpaid_, raw_, floor_unpaid_;
  bool failed_ = false;
};

struct Figure {
  size_t n = 0;
  double seconds = 0;
  double cpu_micros = 0, own_cpu_micros = 0;
  std::vector<int64_t> nanos;
  std::vector<double> rates;  // per round
  void Add(const Outcome& o) {
    n += o.ok;
    seconds += o.seconds;
    cpu_micros += o.cpu_micros;
    own_cpu_micros += o.own_cpu_micros;
    nanos.insert(nanos.end(), o.nanos.begin(), o.nanos.end());
    // Kept for the per-round spread, while Rate divides the totals: 3000 in 3 s and 1200 in 2 s
    // give 840 a second, not the mean of 1000 and 600.
    rates.push_back(o.seconds > 0 ? static_cast<double>(o.ok) / o.seconds : 0);
  }
  double CpuPer() const { return n > 0 ? cpu_micros / static_cast<double>(n) : 0; }
  double OwnCpuPer() const { return n > 0 ? own_cpu_micros / static_cast<double>(n) : 0; }
  double Rate() const { return seconds > 0 ? static_cast<double>(n) / seconds : 0; }
  // Sorts in place, hence not const. The index is cut to a whole number: with 200 latencies, 0.99
  // × 199 = 197.01 picks entry 197, counted from 0, and 0.5 picks entry 99.
  double Ms(double p) {
    if (nanos.empty()) return 0;
    std::sort(nanos.begin(), nanos.end());
    return static_cast<double>(
               nanos[static_cast<size_t>(p * static_cast<double>(nanos.size() - 1))]) /
           1e6;
  }
};

void Report(const char* road, int callers, Figure& mine, Figure& raw, Figure& floor) {
  double p99 = mine.Ms(0.99), raw_p99 = raw.Ms(0.99);
  // The per-round ratios to the floor, lowest and highest.
  double lo = 0, hi = 0;
  for (size_t r = 0; r < mine.rates.size() && r < floor.rates.size(); ++r) {
    // Rates of 500 and 450 against floors of 1000 and 1000 give 0.50 and 0.45, printed as
    // 0.45–0.50. A floor round without a success gives 0 instead of a division by zero.
    double x = floor.rates[r] > 0 ? mine.rates[r] / floor.rates[r] : 0;
    lo = r == 0 ? x : std::min(lo, x);
    hi = r == 0 ? x : std::max(hi, x);
  }
  char cpu[16] = "-";
  if (service_pid > 0) std::snprintf(cpu, sizeof cpu, "%.0f", mine.CpuPer());
  std::printf(
      "| %-8s | %3d | %8.0f | %7.2f | %7.2f | %8.0f | %7.2f | %7.2f | %5.2f | %5.1f | %8.0f | "
      "%7.2f | %7.2f | %5.2f | %4.2f–%4.2f | %5s | %5.0f |\n",
      road, callers, mine.Rate(), mine.Ms(0.5), p99, raw.Rate(), raw.Ms(0.5), raw_p99,
      raw.Rate() > 0 ? mine.Rate() / raw.Rate() : 0, raw_p99 > 0 ? p99 / raw_p99 : 0, floor.Rate(),
      floor.Ms(0.5), floor.Ms(0.99), floor.Rate() > 0 ? mine.Rate() / floor.Rate() : 0, lo, hi, cpu,
      floor.OwnCpuPer());
}

int RunAll(double seconds) {
  Bench b(Discover());
  // Warm-up: connections made, caches filled, statements prepared.
  b.Orders(16, 1);
  // The warm-up figures are dropped but the checks still count, so a failure here fails the run.
  // The storing points come first to supply the paying ones.
  b.Inserts(16, 1);
  b.OrderFloors(16, 1);
  b.Callbacks(16, 1);
  b.Updates(16, 1);
  b.CallbackFloors(16, 1);
  std::printf(
      "| road | callers | tillwork /s | p50 ms | p99 ms | raw /s | p50 ms | p99 ms | ratio | p99 × "
      "| floor+hop /s | p50 ms | p99 ms | floor × | per round | cpu µs | floor cpu µs |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  std::fflush(stdout);
  for (int callers : Callers()) {
    Figure order, insert, order_floor, callback, update, callback_floor;
    // A round covers all six roads, so a slow change in the machine or the database falls on each
    // of them and not on one alone. Storing before paying keeps the rows that TopUp has to add
    // few.
    for (int round = 0; round < kRounds; ++round) {
      order.Add(b.Orders(callers, seconds));
      insert.Add(b.Inserts(callers, seconds));
      order_floor.Add(b.OrderFloors(callers, seconds));
      callback.Add(b.Callbacks(callers, seconds));
      update.Add(b.Updates(callers, seconds));
      callback_floor.Add(b.CallbackFloors(callers, seconds));
    }
    Report("order", callers, order, insert, order_floor);
    Report("callback", callers, callback, update, callback_floor);
    std::fflush(stdout);
  }
  if (b.Failed()) {
    std::fprintf(stderr, "tw_roads: FAILED: some requests did not end as they should\n");
    return 1;
  }
  return 0;
}

// ---- a stack of its own ------------------------------------------------------

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Reads export lines NAME='value' into the environment (set ones win).
bool LoadEnvFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("export ")) line = line.substr(7);
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string name = line.substr(0, eq), raw = line.substr(eq + 1), value;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '\'') {
        value += raw[i];
        continue;
      }
      // A quote inside a quoted shell value is written as four characters, '\'' , and becomes one
      // here: 'a'\''b' gives a'b. Adding 3 to i, plus the loop's own step, skips all four; other
      // quotes are dropped.
      if (raw.compare(i, 4, "'\\''") == 0) {
        value += '\'';
        i += 3;
      }
    }
    ::setenv(name.c_str(), value.c_str(), 0);
  }
  return true;
}

bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

int RunOwnStack(double seconds) {
  namespace ts = tw::testing;
  auto dir = std::filesystem::temp_directory_path() / ts::UniqueName("tw-roads");
  std::filesystem::create_directories(dir);
  int status = 1;
  {
    // Declared ahead of the stack, so it is destroyed after it. The service is stopped before the
    // block ends, while both still exist.
    ts::TestDatabase db;
    db.Exec(ReadFile(TILLWORK_SOURCE_DIR "/internal/dao/schema.sql"));
    // Sixteen random bytes make a key of 32 hex digits. The stack gets it through its options and
    // demo.sql through @app_key, so both sides sign with the same one.
    const std::string key = tw::crypto::Hex(tw::crypto::RandomBytes(16));
    const ts::MysqlServer& m = ts::TestMysql();
    ts::StackOptions o;
    o.mysql_host = m.host;
    o.mysql_port = m.port;
    o.mysql_user = m.user;
    o.mysql_password = m.password;
    o.mysql_database = db.Name();
    o.redis_addr = ts::TestRedisAddr();
    o.wechat_app_key = key;
    o.sand_box = false;
    ts::Stack stack(o);
    // Runs after the stack is built because the script needs the game server's address. The two
    // variables have to be set ahead of the script's text.
    db.Exec("SET @notify_url = '" + stack.Game().NotifyURL() + "';\nSET @app_key = '" + key +
            "';\n" + ReadFile(TILLWORK_SOURCE_DIR "/scripts/demo.sql"));

    std::vector<std::string> vars;
    // The stack's settings go in before this process's own. A name found in both occurs twice, and
    // getenv takes the first, so the stack's value wins.
    for (const auto& [k, v] : stack.Env()) vars.push_back(k + "=" + v);
    for (char** e = environ; *e; ++e) vars.emplace_back(*e);
    std::vector<char*> envp;
    // The pointers are taken once vars is complete, as further growth could move the strings.
    // posix_spawn needs the null at the end.
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string bin = TILLWORK_BINARY;
    char* argv[] = {bin.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The actions run in the child before the program starts, in the order added: first the change
    // of directory, then files 1 and 2.
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    posix_spawn_file_actions_addopen(&fa, 1, (dir / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&fa, 2, (dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv, envp.data()) != 0)
      Die("cannot start " + bin);
    posix_spawn_file_actions_destroy(&fa);

    const int rpc_port = std::atoi(stack.RpcAddr().substr(stack.RpcAddr().rfind(':') + 1).c_str());
    auto deadline = Clock::now() + 30s;
    // Waits for the registration with the naming server, through which the RPC client finds the
    // service, and for both ports, since orders use one and callbacks the other.
    while (stack.Nacos().Instances(stack.ServiceName()).empty() || !Accepts(stack.ListenPort()) ||
           !Accepts(rpc_port)) {
      // With WNOHANG, waitpid returns the process id once the child has ended, so a crash during
      // start is reported at once and not after 30 seconds.
      if (Clock::now() > deadline || ::waitpid(pid, nullptr, WNOHANG) == pid) {
        std::fprintf(stderr, "%s\n", ReadFile(dir / "stderr").c_str());
        Die("tillwork did not start");
      }
      std::this_thread::sleep_for(50ms);
    }
    // Replaces the values in this process's own environment, because Discover reads the addresses
    // from there. The service already has its copy, handed over when it was started.
    for (const auto& list : {stack.Env(), stack.Endpoints()}) {
      for (const auto& [k, v] : list) ::setenv(k.c_str(), v.c_str(), 1);
    }
    std::fprintf(stderr, "tw_roads: tillwork %d with its own stack, log in %s\n", pid,
                 (dir / "stdout").c_str());
    service_pid = pid;
    status = RunAll(seconds);
    std::error_code ec;
    std::fprintf(stderr, "tw_roads: service log %ju bytes\n",
                 static_cast<uintmax_t>(std::filesystem::file_size(dir / "stdout", ec)));
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  // Stands after the block, so the service has ended and its logs are closed before their
  // directory goes.
  std::filesystem::remove_all(dir);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // atof gives 0 for text that is not a number, which the next line answers with the usage
  // message.
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  if (seconds <= 0) Die("usage: tw_roads [seconds per point]");
  // libcurl's global set-up belongs before the first thread that uses it, so it stands ahead of
  // all the paths below.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::string build = Getenv("BUILD_DIR");
  if (build.empty()) build = TILLWORK_BUILD_DIR;
  // Exported variables win: when the naming address is set, the file is not read. Otherwise a file
  // that opens is enough to choose the running stack, and Discover ends the run if something is
  // missing.
  if (!Getenv("TILLWORK_STACK_NACOS").empty() || LoadEnvFile(build + "/run/stack.env")) {
    std::fprintf(stderr, "tw_roads: against the running stack (%s)\n",
                 Getenv("TILLWORK_STACK_HTTP").c_str());
    return RunAll(seconds);
  }
  // This is the path of the second pass, when with-servers.sh has started the program again with
  // its servers up; without this test it would run the script once more.
  if (!Getenv("TILLWORK_TEST_MYSQL_PORT").empty()) return RunOwnStack(seconds);
  // No stack and no servers: run again with a throwaway MariaDB and Redis.
  std::string script = TILLWORK_SOURCE_DIR "/scripts/with-servers.sh";
  std::vector<char*> args = {script.data()};
  // The script gets the full path of this program, which argv[0] need not be. The user's own
  // arguments follow it.
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  args.push_back(self.data());
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  ::execv(script.c_str(), args.data());
  // Reached when execv has failed; on success the script has replaced this process and the call
  // does not return.
  Die("cannot run " + script);
}
