/*
 * Speaks enough of the MongoDB wire protocol on a loopback port for a driver to connect, log in
 * with SCRAM and find a document by its _id. One thread accepts connections and each connection
 * gets its own thread, which reads a message, reduces it to one command document, passes it to Run
 * and writes the reply back. Stored documents, the log of commands and the thread bookkeeping are
 * shared under one mutex, while login progress belongs to the connection. Malformed framing ends
 * the connection, whereas a refused command gets an error reply and the connection goes on. Stop
 * must end the acceptor before it joins the connection threads.
 */
#include "testing/mongo/mongo_server.h"

#include <arpa/inet.h>
#include <bson/bson.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include "testing/mongo/scram.h"

namespace tillwork::testing {
namespace {

// A kOpQuery request is answered with kOpReply, a kOpMsg request with another kOpMsg.
constexpr int32_t kOpReply = 1;
constexpr int32_t kOpQuery = 2004;
constexpr int32_t kOpMsg = 2013;
// Announced in hello and also enforced: HandleOne refuses longer messages and Reader::Doc refuses
// documents above the next limit.
constexpr int32_t kMaxMessageSize = 48'000'000;
constexpr int32_t kMaxBsonSize = 16 * 1024 * 1024;
constexpr int32_t kMaxWireVersion = 17;

constexpr uint32_t kMsgChecksumPresent = 1u << 0;
// Set by a sender that wants no reply.
constexpr uint32_t kMsgMoreToCome = 1u << 1;

// Owns a bson_t.
class Bson {
 public:
  Bson() { bson_init(&b_); }
  explicit Bson(const bson_t* src) { bson_copy_to(src, &b_); }
  ~Bson() { bson_destroy(&b_); }
  Bson(const Bson&) = delete;
  Bson& operator=(const Bson&) = delete;
  // bson_steal leaves its source unusable, so the source is initialised again; its destructor then
  // has a valid empty document to destroy.
  Bson(Bson&& o) noexcept {
    bson_init(&b_);
    bson_steal(&b_, &o.b_);
    bson_init(&o.b_);
  }
  Bson& operator=(Bson&& o) noexcept {
    // Without this test a self-move would destroy the document and then steal from it.
    if (this != &o) {
      bson_destroy(&b_);
      bson_steal(&b_, &o.b_);
      bson_init(&o.b_);
    }
    return *this;
  }
  bson_t* get() { return &b_; }
  const bson_t* get() const { return &b_; }

  std::string Json() const {
    // The text is allocated by libbson, so it is copied and released with bson_free; a failed
    // conversion gives an empty string.
    char* s = bson_as_relaxed_extended_json(&b_, nullptr);
    std::string out = s != nullptr ? s : "";
    bson_free(s);
    return out;
  }

 private:
  bson_t b_;
};

// Writes the lowest byte first, as the protocol wants on any host: 258 becomes the bytes 02 01 00
// 00. The unsigned copy keeps the shifts free of the sign.
void PutI32(std::string& out, int32_t v) {
  uint32_t u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((u >> (8 * i)) & 0xff));
}
void PutI64(std::string& out, int64_t v) {
  uint64_t u = static_cast<uint64_t>(v);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((u >> (8 * i)) & 0xff));
}
// BSON starts with its own length, so no extra framing is written.
void PutDoc(std::string& out, const bson_t* doc) {
  out.append(reinterpret_cast<const char*>(bson_get_data(doc)), doc->len);
}

// Reads little-endian fields and documents from a message body, bounds-checked.
class Reader {
 public:
  // Keeps only a view, so the bytes must outlive the reader. A read that fails leaves the position
  // where it was.
  explicit Reader(std::string_view data) : data_(data) {}
  size_t Left() const { return data_.size() - pos_; }

  bool I32(int32_t& v) {
    if (Left() < 4) return false;
    uint32_t u = 0;
    for (int i = 0; i < 4; ++i)
      u |= static_cast<uint32_t>(static_cast<uint8_t>(data_[pos_ + i])) << (8 * i);
    pos_ += 4;
    v = static_cast<int32_t>(u);
    return true;
  }
  bool U8(uint8_t& v) {
    if (Left() < 1) return false;
    v = static_cast<uint8_t>(data_[pos_++]);
    return true;
  }
  // The result points into the reader's buffer; nothing is copied.
  bool Bytes(size_t n, std::string_view& out) {
    if (Left() < n) return false;
    out = data_.substr(pos_, n);
    pos_ += n;
    return true;
  }
  // The terminating zero is consumed but not returned; text without one is refused.
  bool CString(std::string& s) {
    size_t end = data_.find('\0', pos_);
    if (end == std::string_view::npos) return false;
    s = std::string(data_.substr(pos_, end - pos_));
    pos_ = end + 1;
    return true;
  }
  // One BSON document, structurally valid with valid UTF-8.
  bool Doc(Bson& out) {
    int32_t len = 0;
    // The smallest document is five bytes: four of length and a closing zero.
    if (Left() < 5) return false;
    // The length is part of the document, so it is read through a copy and this reader stays at
    // the document's start.
    Reader peek = *this;
    // A negative length is caught by the test against 5 before the cast to size_t could turn it
    // into a huge number.
    if (!peek.I32(len) || len < 5 || len > kMaxBsonSize || static_cast<size_t>(len) > Left()) {
      return false;
    }
    bson_t view;
    if (!bson_init_static(&view, reinterpret_cast<const uint8_t*>(data_.data() + pos_),
                          static_cast<size_t>(len))) {
      return false;
    }
    size_t offset = 0;
    if (!bson_validate(&view, BSON_VALIDATE_UTF8, &offset)) return false;
    // The view borrows the message bytes, so a copy is taken that can outlive them.
    out = Bson(&view);
    pos_ += static_cast<size_t>(len);
    return true;
  }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// The iterator must stand on a UTF-8 value. The explicit length keeps zero bytes inside the text.
std::string Utf8(const bson_iter_t* it) {
  uint32_t len = 0;
  const char* s = bson_iter_utf8(it, &len);
  return std::string(s, len);
}

bool IsNumber(bson_type_t t) {
  return t == BSON_TYPE_INT32 || t == BSON_TYPE_INT64 || t == BSON_TYPE_DOUBLE;
}

// Equality of two BSON values as a query compares them: numbers by value across
// their types, everything else by type and bytes.
bool ValuesEqual(const bson_iter_t* a, const bson_iter_t* b) {
  bson_type_t ta = bson_iter_type(a), tb = bson_iter_type(b);
  if (IsNumber(ta) && IsNumber(tb)) {
    // An int32 7, an int64 7 and a double 7.0 are all equal. Two integers are compared as int64,
    // since a double could not hold large ones exactly.
    if (ta == BSON_TYPE_DOUBLE || tb == BSON_TYPE_DOUBLE) {
      return bson_iter_as_double(a) == bson_iter_as_double(b);
    }
    return bson_iter_as_int64(a) == bson_iter_as_int64(b);
  }
  if (ta != tb) return false;
  // Each value is put alone into a document under the same key, so equal values give equal bytes.
  // Testing the lengths first keeps memcmp inside both buffers.
  Bson da, db;
  bson_append_iter(da.get(), "v", 1, a);
  bson_append_iter(db.get(), "v", 1, b);
  return da.get()->len == db.get()->len &&
         std::memcmp(bson_get_data(da.get()), bson_get_data(db.get()), da.get()->len) == 0;
}

Bson Ok() {
  Bson r;
  BSON_APPEND_DOUBLE(r.get(), "ok", 1.0);
  return r;
}

// Builds an ordinary reply with "ok" 0; the caller sends it like a success, so the connection
// stays open.
Bson CommandError(int32_t code, std::string_view code_name, std::string_view message) {
  Bson r;
  BSON_APPEND_DOUBLE(r.get(), "ok", 0.0);
  bson_append_utf8(r.get(), "errmsg", -1, message.data(), static_cast<int>(message.size()));
  BSON_APPEND_INT32(r.get(), "code", code);
  bson_append_utf8(r.get(), "codeName", -1, code_name.data(), static_cast<int>(code_name.size()));
  return r;
}

Bson BadValue(std::string_view message) { return CommandError(2, "BadValue", message); }
// A wrong database, a refused first message and a wrong proof share this reply, so the client
// cannot tell them apart.
Bson AuthFailedReply() {
  return CommandError(18, "AuthenticationFailed", "Authentication failed.");
}

void AppendPayload(bson_t* doc, std::string_view payload) {
  bson_append_binary(doc, "payload", -1, BSON_SUBTYPE_BINARY,
                     reinterpret_cast<const uint8_t*>(payload.data()),
                     static_cast<uint32_t>(payload.size()));
}

// Gives nullopt for a missing payload or one of another type, but an empty string for an empty
// one. SaslContinue depends on that difference, because its last round carries an empty payload.
std::optional<std::string> Payload(const bson_t* cmd) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, cmd, "payload")) return std::nullopt;
  if (BSON_ITER_HOLDS_BINARY(&it)) {
    bson_subtype_t sub;
    uint32_t len = 0;
    const uint8_t* data = nullptr;
    bson_iter_binary(&it, &sub, &len, &data);
    return std::string(reinterpret_cast<const char*>(data), len);
  }
  if (BSON_ITER_HOLDS_UTF8(&it)) return Utf8(&it);
  return std::nullopt;
}

// Keys a find may carry that do not change which documents come back.
bool HarmlessFindKey(std::string_view key) {
  // The limit and batch size can be ignored because a find on _id returns at most one document.
  static const std::set<std::string_view> keys{
      "find",      "filter", "projection",  "limit",     "singleBatch",
      "batchSize", "lsid",   "readConcern", "maxTimeMS", "comment"};
  return key.starts_with('$') || keys.contains(key);
}

}  // namespace

struct MongoServer::State {
  // The members from here to the acceptor are set by the constructor before the acceptor thread
  // runs, so the connection threads read them without the lock.
  MongoServerOptions options;
  std::vector<ScramCredentials> credentials;  // one per mechanism offered

  int listen_fd = -1;
  int port = 0;
  std::thread acceptor;

  mutable std::mutex mu;  // guards everything below
  bool stopping = false;
  // Open connections, kept so that Stop can wake threads blocked in recv.
  std::set<int> conn_fds;
  // Threads that have finished stay here too, until Stop joins them.
  std::list<std::thread> conn_threads;
  std::map<std::string, std::vector<Bson>> collections;       // by "db.collection"
  std::vector<std::pair<std::string, std::string>> received;  // name, JSON
  int32_t next_connection_id = 1;
  int32_t next_request_id = 1;

  struct Conn {
    // Used by its own connection's thread alone, so it needs no lock.
    int fd = -1;
    int32_t id = 0;
    bool authenticated = false;
    std::optional<ScramConversation> scram;
    // The client asked to end the login with the server's proof answer, without a further empty
    // round.
    bool skip_empty_exchange = false;
    // True between the accepted proof and the empty round that completes the login.
    bool proof_verified = false;
  };

  // The pointer stays valid because the list does not change after construction. Without a
  // configured user the list is empty, so the result is null for every mechanism.
  const ScramCredentials* CredentialsFor(std::string_view mechanism) const {
    for (const auto& c : credentials) {
      if (c.mechanism == mechanism) return &c;
    }
    return nullptr;
  }

  void Accept() {
    for (;;) {
      int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // An interrupted call or a client that gave up early says nothing about the listener, so
        // accepting goes on.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // the listener was shut down
      }
      std::lock_guard lock(mu);
      // Stop sets the flag under this same lock. A connection is therefore either registered
      // before the flag is set or closed here, and none slips in later.
      if (stopping) {
        close(fd);
        return;
      }
      conn_fds.insert(fd);
      int32_t id = next_connection_id++;
      conn_threads.emplace_back([this, fd, id] { Serve(fd, id); });
    }
  }

  void Serve(int fd, int32_t id) {
    Conn conn;
    conn.fd = fd;
    conn.id = id;
    while (HandleOne(conn)) {
    }
    // Forgetting and closing the descriptor happen under one lock. Otherwise Stop could shut down
    // a number that had been closed and already given to another socket.
    std::lock_guard lock(mu);
    conn_fds.erase(fd);
    close(fd);
  }

  // recv may deliver less than asked, so it loops until n bytes are in. A peer that closes early
  // gives false; n of 0 succeeds without reading, which suits a message with no body.
  static bool ReadFull(int fd, char* buf, size_t n) {
    while (n > 0) {
      ssize_t got = recv(fd, buf, n, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      buf += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }

  static bool WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE, which would by
      // default end the process.
      ssize_t sent = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) return false;
      data.remove_prefix(static_cast<size_t>(sent));
    }
    return true;
  }

  std::string Header(int32_t response_to, int32_t op_code, size_t body_size) {
    std::string out;
    // The length counts the 16 header bytes as well. An OP_MSG reply of just {ok: 1.0} has 4 flag
    // bytes, a kind byte and a 17-byte document, so 22 becomes 38.
    PutI32(out, static_cast<int32_t>(16 + body_size));
    {
      // The request counter is shared by the connection threads; the lock covers just this step.
      std::lock_guard lock(mu);
      PutI32(out, next_request_id++);
    }
    PutI32(out, response_to);
    PutI32(out, op_code);
    return out;
  }

  // Reads and answers one message; false ends the connection (closed by the
  // peer, stopping, or a message that cannot be parsed).
  bool HandleOne(Conn& conn) {
    char head[16];
    if (!ReadFull(conn.fd, head, sizeof head)) return false;
    Reader hr(std::string_view(head, sizeof head));
    int32_t length = 0, request_id = 0, response_to = 0, op_code = 0;
    // These four reads cannot fail, because the buffer holds exactly 16 bytes.
    hr.I32(length);
    hr.I32(request_id);
    hr.I32(response_to);
    hr.I32(op_code);
    // Must come before the subtraction below: a length of 15 would wrap around to a huge size. The
    // upper bound limits what a peer can make this thread allocate.
    if (length < 16 || length > kMaxMessageSize) return false;
    std::string body(static_cast<size_t>(length) - 16, '\0');
    if (!ReadFull(conn.fd, body.data(), body.size())) return false;
    switch (op_code) {
      case kOpMsg:
        return HandleMsg(conn, request_id, body);
      case kOpQuery:
        return HandleQuery(conn, request_id, body);
      default:
        return false;  // nothing a driver should send without negotiating it
    }
  }

  bool HandleMsg(Conn& conn, int32_t request_id, std::string_view body) {
    Reader r(body);
    int32_t flags_raw = 0;
    if (!r.I32(flags_raw)) return false;
    const auto flags = static_cast<uint32_t>(flags_raw);
    // Unknown bits in the low half are required ones: refuse the message; the
    // high half is optional and ignored.
    if ((flags & 0xffffu & ~(kMsgChecksumPresent | kMsgMoreToCome)) != 0) return false;
    if ((flags & kMsgChecksumPresent) != 0) {
      // The last four bytes are the checksum, not a section, so they are cut off. Flags and
      // checksum together take 8 bytes; with fewer the subtraction would wrap.
      if (body.size() < 8) return false;
      r = Reader(body.substr(4, body.size() - 8));
    } else {
      r = Reader(body.substr(4));
    }
    std::optional<Bson> command;
    std::vector<std::pair<std::string, std::vector<Bson>>> sequences;
    while (r.Left() > 0) {
      uint8_t kind = 0;
      r.U8(kind);
      if (kind == 0) {
        Bson doc;
        // A message carries exactly one command document, so a second one ends the connection, as
        // does having none at all.
        if (command.has_value() || !r.Doc(doc)) return false;
        command = std::move(doc);
      } else if (kind == 1) {
        int32_t size = 0;
        std::string_view rest;
        // The size includes its own four bytes, already read, hence the minus 4. The minimum of 5
        // leaves one byte for the zero that ends an empty identifier.
        if (!r.I32(size) || size < 5 || !r.Bytes(static_cast<size_t>(size) - 4, rest)) return false;
        Reader sr(rest);
        std::string identifier;
        if (!sr.CString(identifier)) return false;
        std::vector<Bson> docs;
        while (sr.Left() > 0) {
          Bson doc;
          if (!sr.Doc(doc)) return false;
          docs.push_back(std::move(doc));
        }
        sequences.emplace_back(std::move(identifier), std::move(docs));
      } else {
        return false;
      }
    }
    if (!command.has_value()) return false;
    // Merged after the loop because a sequence may arrive before the command document. Two
    // documents under "documents" become the array field documents with keys "0" and "1", as if
    // they had been sent inline.
    for (auto& [identifier, docs] : sequences) {
      bson_t array;
      bson_append_array_begin(command->get(), identifier.c_str(), -1, &array);
      for (size_t i = 0; i < docs.size(); ++i) {
        const std::string key = std::to_string(i);
        bson_append_document(&array, key.c_str(), -1, docs[i].get());
      }
      bson_append_array_end(command->get(), &array);
    }

    std::string db;
    bson_iter_t it;
    if (bson_iter_init_find(&it, command->get(), "$db") && BSON_ITER_HOLDS_UTF8(&it)) {
      db = Utf8(&it);
    }
    // A missing database is answered with an error, since the framing was sound and the next
    // message can still be read.
    Bson reply = db.empty() ? BadValue("OP_MSG requires a $db argument") : Run(conn, db, *command);
    // The command has been run and recorded, but the sender does not expect a reply and would take
    // one for the answer to its next request.
    if ((flags & kMsgMoreToCome) != 0) return true;
    std::string out;
    // An OP_MSG body: zero flags, a section kind of 0, then the document.
    PutI32(out, 0);
    out.push_back('\0');
    PutDoc(out, reply.get());
    return WriteAll(conn.fd, Header(request_id, kOpMsg, out.size()) + out);
  }

  // Serves the legacy opcode, which drivers can use for their first handshake, before they know
  // what the server supports.
  bool HandleQuery(Conn& conn, int32_t request_id, std::string_view body) {
    Reader r(body);
    int32_t flags = 0, skip = 0, to_return = 0;
    std::string ns;
    Bson query;
    // The operands are read left to right in wire order and stop at the first failure, so they
    // must not be rearranged.
    if (!r.I32(flags) || !r.CString(ns) || !r.I32(skip) || !r.I32(to_return) || !r.Doc(query)) {
      return false;
    }
    int32_t reply_flags = 0;
    Bson reply;
    // The suffix is 5 characters long, so "admin.$cmd" gives the database "admin"; requiring more
    // than 5 rules out an empty database name.
    if (ns.size() > 5 && ns.ends_with(".$cmd")) {
      // A command, possibly wrapped with its read preference.
      bson_iter_t it;
      if (bson_iter_init_find(&it, query.get(), "$query") && BSON_ITER_HOLDS_DOCUMENT(&it)) {
        uint32_t len = 0;
        const uint8_t* data = nullptr;
        bson_iter_document(&it, &len, &data);
        bson_t inner;
        if (!bson_init_static(&inner, data, len)) return false;
        // inner points into query's own buffer. The copy is complete before the assignment
        // destroys that buffer, so the order is sound.
        query = Bson(&inner);
      }
      reply = Run(conn, ns.substr(0, ns.size() - 5), query);
    } else {
      reply_flags = 2;  // QueryFailure
      bson_append_utf8(reply.get(), "$err", -1, "legacy queries are not supported", -1);
      BSON_APPEND_INT32(reply.get(), "code", 352);
    }
    std::string out;
    // The reply's fixed fields: flags, a cursor id of 0, a starting position of 0 and a count of
    // one document.
    PutI32(out, reply_flags);
    PutI64(out, 0);
    PutI32(out, 0);
    PutI32(out, 1);
    PutDoc(out, reply.get());
    return WriteAll(conn.fd, Header(request_id, kOpReply, out.size()) + out);
  }

  void Record(std::string_view name, const Bson& cmd) {
    // Login commands keep their name in the log but get an empty text, so payloads are not kept.
    bool login = name == "saslStart" || name == "saslContinue";
    std::lock_guard lock(mu);
    received.emplace_back(std::string(name), login ? std::string() : cmd.Json());
  }

  Bson Run(Conn& conn, std::string_view db, const Bson& cmd) {
    bson_iter_t it;
    // BSON keeps its fields in order, and the first key of a command is its name.
    if (!bson_iter_init(&it, cmd.get()) || !bson_iter_next(&it)) {
      return BadValue("empty command");
    }
    const std::string name = bson_iter_key(&it);
    // Recorded before dispatch, so refused and unknown commands show up in the log too; an empty
    // command does not.
    Record(name, cmd);
    if (name == "hello" || name == "isMaster" || name == "ismaster") return Hello(conn, name, cmd);
    if (name == "ping" || name == "endSessions") return Ok();
    if (name == "saslStart") return SaslStart(conn, db, cmd);
    if (name == "saslContinue") return SaslContinue(conn, cmd);
    if (name == "find") {
      // Only find asks for a login, and only when a user is configured; the handshake, ping and
      // login must work before it.
      if (!options.user.empty() && !conn.authenticated) {
        return CommandError(13, "Unauthorized", "command find requires authentication");
      }
      return Find(db, cmd);
    }
    return CommandError(59, "CommandNotFound", "no such command: '" + name + "'");
  }

  Bson Hello(Conn& conn, std::string_view name, const Bson& cmd) {
    Bson r;
    BSON_APPEND_BOOL(r.get(), "helloOk", true);
    // The key follows the name the client used: "isWritablePrimary" for hello, "ismaster" for the
    // two older spellings.
    BSON_APPEND_BOOL(r.get(), name == "hello" ? "isWritablePrimary" : "ismaster", true);
    BSON_APPEND_INT32(r.get(), "maxBsonObjectSize", kMaxBsonSize);
    BSON_APPEND_INT32(r.get(), "maxMessageSizeBytes", kMaxMessageSize);
    BSON_APPEND_INT32(r.get(), "maxWriteBatchSize", 100000);
    // BSON dates count milliseconds, so the seconds are multiplied by 1000.
    BSON_APPEND_DATE_TIME(r.get(), "localTime", static_cast<int64_t>(time(nullptr)) * 1000);
    BSON_APPEND_INT32(r.get(), "logicalSessionTimeoutMinutes", 30);
    BSON_APPEND_INT32(r.get(), "connectionId", conn.id);
    BSON_APPEND_INT32(r.get(), "minWireVersion", 0);
    BSON_APPEND_INT32(r.get(), "maxWireVersion", kMaxWireVersion);
    BSON_APPEND_BOOL(r.get(), "readOnly", false);
    bson_iter_t it;
    // Mechanisms are listed only when the client names the configured user in full: for user "app"
    // in "admin" it must send "admin.app".
    if (!options.user.empty() && bson_iter_init_find(&it, cmd.get(), "saslSupportedMechs") &&
        BSON_ITER_HOLDS_UTF8(&it) && Utf8(&it) == options.auth_database + "." + options.user) {
      bson_t mechs;
      bson_append_array_begin(r.get(), "saslSupportedMechs", -1, &mechs);
      for (size_t i = 0; i < credentials.size(); ++i) {
        const std::string key = std::to_string(i);
        bson_append_utf8(&mechs, key.c_str(), -1, credentials[i].mechanism.c_str(), -1);
      }
      bson_append_array_end(r.get(), &mechs);
    }
    BSON_APPEND_DOUBLE(r.get(), "ok", 1.0);
    return r;
  }

  Bson SaslStart(Conn& conn, std::string_view db, const Bson& cmd) {
    // A new start drops any unfinished conversation, so a proof belongs to the latest start.
    conn.scram.reset();
    conn.proof_verified = false;
    bson_iter_t it;
    std::string mechanism;
    if (bson_iter_init_find(&it, cmd.get(), "mechanism") && BSON_ITER_HOLDS_UTF8(&it)) {
      mechanism = Utf8(&it);
    }
    const ScramCredentials* cred = CredentialsFor(mechanism);
    if (cred == nullptr) {
      return CommandError(
          334, "MechanismUnavailable",
          "Received authentication for mechanism " + mechanism + " which is not enabled");
    }
    auto payload = Payload(cmd.get());
    if (!payload) return BadValue("saslStart needs a payload");
    conn.skip_empty_exchange = false;
    bson_iter_t opt;
    if (bson_iter_init_find(&it, cmd.get(), "options") && BSON_ITER_HOLDS_DOCUMENT(&it) &&
        bson_iter_recurse(&it, &opt) && bson_iter_find(&opt, "skipEmptyExchange")) {
      conn.skip_empty_exchange = bson_iter_as_bool(&opt);
    }
    // The right user in another database is a failed login, not a bad command.
    if (db != options.auth_database) return AuthFailedReply();
    conn.scram.emplace(*cred);
    auto first = conn.scram->Start(*payload);
    if (!first) {
      conn.scram.reset();
      return AuthFailedReply();
    }
    Bson r;
    // The id can be fixed because a connection holds one conversation at a time; SaslContinue
    // accepts just this value.
    BSON_APPEND_INT32(r.get(), "conversationId", 1);
    BSON_APPEND_BOOL(r.get(), "done", false);
    AppendPayload(r.get(), *first);
    BSON_APPEND_DOUBLE(r.get(), "ok", 1.0);
    return r;
  }

  // Called once or twice per login. The first call checks the proof and, if the client asked to
  // skip the empty exchange, completes the login; otherwise a second call with an empty payload
  // does.
  Bson SaslContinue(Conn& conn, const Bson& cmd) {
    bson_iter_t it;
    // The order matters: the iterator may be read only after the field has been found.
    if (!conn.scram || !bson_iter_init_find(&it, cmd.get(), "conversationId") ||
        bson_iter_as_int64(&it) != 1) {
      return CommandError(17, "ProtocolError", "No SASL session state found");
    }
    auto payload = Payload(cmd.get());
    if (!payload) return BadValue("saslContinue needs a payload");
    Bson r;
    BSON_APPEND_INT32(r.get(), "conversationId", 1);
    if (!conn.proof_verified) {
      auto last = conn.scram->Finish(*payload);
      if (!last) {
        // After a wrong proof the conversation is gone, so the client has to begin again with
        // saslStart.
        conn.scram.reset();
        return AuthFailedReply();
      }
      conn.proof_verified = true;
      BSON_APPEND_BOOL(r.get(), "done", conn.skip_empty_exchange);
      AppendPayload(r.get(), *last);
    } else {
      if (!payload->empty()) return BadValue("unexpected SASL payload");
      BSON_APPEND_BOOL(r.get(), "done", true);
      AppendPayload(r.get(), "");
    }
    bson_iter_t done;
    // Read back from the reply, so the connection counts as logged in exactly when the client is
    // told the login is done.
    if (bson_iter_init_find(&done, r.get(), "done") && bson_iter_as_bool(&done)) {
      conn.authenticated = true;
      conn.scram.reset();
      conn.proof_verified = false;
    }
    BSON_APPEND_DOUBLE(r.get(), "ok", 1.0);
    return r;
  }

  // An inclusion projection of top-level fields; "_id" comes along unless excluded.
  struct Projection {
    std::set<std::string> include;  // empty: every field
    bool with_id = true;

    // Returns an error text, or nullopt on success; no document at all leaves the defaults, which
    // keep every field. {name: 1, _id: 0} gives include {name} and with_id false.
    static std::optional<std::string> Parse(const bson_t* doc, Projection& out) {
      bson_iter_t it;
      if (doc == nullptr || !bson_iter_init(&it, doc)) return std::nullopt;
      while (bson_iter_next(&it)) {
        const std::string key = bson_iter_key(&it);
        if (!IsNumber(bson_iter_type(&it)) && !BSON_ITER_HOLDS_BOOL(&it)) {
          return "unsupported projection of '" + key + "'";
        }
        // Dotted paths and operators would need nested handling, which Apply does not do, so they
        // are refused.
        if (key.empty() || key.find('.') != std::string::npos || key.starts_with('$')) {
          return "unsupported projection path '" + key + "'";
        }
        const bool on = bson_iter_as_bool(&it);
        if (key == "_id") {
          out.with_id = on;
        } else if (on) {
          out.include.insert(key);
        } else {
          return std::string("exclusion projections are not supported");
        }
      }
      return std::nullopt;
    }

    void Apply(const bson_t* doc, bson_t* out) const {
      bson_iter_t it;
      if (!bson_iter_init(&it, doc)) return;
      while (bson_iter_next(&it)) {
        const std::string key = bson_iter_key(&it);
        // An empty include set keeps every field, so {_id: 0} alone returns the document without
        // its _id. Fields stay in the document's order, not that of the projection.
        const bool keep = key == "_id" ? with_id : include.empty() || include.contains(key);
        if (keep) bson_append_iter(out, key.c_str(), -1, &it);
      }
    }
  };

  Bson Find(std::string_view db, const Bson& cmd) {
    bson_iter_t it;
    // The value of the first field, find, is the collection name; the loop below goes on from the
    // second field.
    if (!bson_iter_init(&it, cmd.get()) || !bson_iter_next(&it) || !BSON_ITER_HOLDS_UTF8(&it)) {
      return BadValue("collection name has invalid type");
    }
    const std::string collection = Utf8(&it);
    std::optional<Bson> filter, projection_spec;
    while (bson_iter_next(&it)) {
      const std::string_view key = bson_iter_key(&it);
      // An unknown option is refused instead of ignored, so a client does not get a result that
      // silently disregards it.
      if (!HarmlessFindKey(key)) {
        return BadValue("unsupported find option '" + std::string(key) + "'");
      }
      if ((key == "filter" || key == "projection") && BSON_ITER_HOLDS_DOCUMENT(&it)) {
        uint32_t len = 0;
        const uint8_t* data = nullptr;
        bson_iter_document(&it, &len, &data);
        bson_t view;
        // The view lies inside cmd; the copy made from it is kept for use after the loop.
        bson_init_static(&view, data, len);
        (key == "filter" ? filter : projection_spec) = Bson(&view);
      } else if (key == "filter" || key == "projection") {
        return BadValue("'" + std::string(key) + "' must be a document");
      }
    }

    // The filter: {_id: value} or {_id: {$eq: value}}.
    bson_iter_t id;
    bool ok = filter.has_value() && bson_count_keys(filter->get()) == 1 &&
              bson_iter_init_find(&id, filter->get(), "_id");
    // A document whose first key starts with '$' is an operator; any other, such as {a: 1}, is
    // itself the id to look for.
    if (ok && BSON_ITER_HOLDS_DOCUMENT(&id)) {
      bson_iter_t op;
      if (bson_iter_recurse(&id, &op) && bson_iter_next(&op) &&
          std::string_view(bson_iter_key(&op)).starts_with('$')) {
        // Copied first, because the bson_iter_next call on the following line moves op. {$eq: 5}
        // yields 5, while {$eq: 5, $gt: 1} fails on its second key.
        const bson_iter_t operand = op;
        ok = std::string_view(bson_iter_key(&op)) == "$eq" && !bson_iter_next(&op);
        id = operand;
      }
    }
    if (!ok) return BadValue("only a filter on _id is supported");
    Projection projection;
    if (auto error =
            Projection::Parse(projection_spec ? projection_spec->get() : nullptr, projection)) {
      return BadValue(*error);
    }

    Bson batch;
    bson_t array;
    bson_append_array_begin(batch.get(), "firstBatch", -1, &array);
    {
      std::lock_guard lock(mu);
      // An unknown collection is no error: the batch just stays empty, as it does for an unknown
      // id.
      auto found = collections.find(std::string(db) + "." + collection);
      if (found != collections.end()) {
        // Ids are unique, so at most one document matches.
        for (const Bson& doc : found->second) {
          bson_iter_t doc_id;
          if (bson_iter_init_find(&doc_id, doc.get(), "_id") && ValuesEqual(&doc_id, &id)) {
            bson_t projected;
            // The first array element has the key "0", whose length is 1.
            bson_append_document_begin(&array, "0", 1, &projected);
            projection.Apply(doc.get(), &projected);
            bson_append_document_end(&array, &projected);
            break;
          }
        }
      }
    }
    bson_append_array_end(batch.get(), &array);
    // A cursor id of 0 tells the driver that everything is in this batch, so it does not ask for
    // more.
    BSON_APPEND_INT64(batch.get(), "id", 0);
    const std::string ns = std::string(db) + "." + collection;
    BSON_APPEND_UTF8(batch.get(), "ns", ns.c_str());

    Bson r;
    BSON_APPEND_DOCUMENT(r.get(), "cursor", batch.get());
    BSON_APPEND_DOUBLE(r.get(), "ok", 1.0);
    return r;
  }
};

// Credentials come first, then the socket, and the thread last. An unknown mechanism therefore
// throws while there is still no descriptor to close.
MongoServer::MongoServer(MongoServerOptions options) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.options = std::move(options);
  if (!s.options.user.empty()) {
    for (const auto& m : s.options.mechanisms) {
      ScramCredentials c;
      if (!ScramCredentials::Make(m, s.options.user, s.options.password, c)) {
        throw std::invalid_argument("unknown mechanism " + m);
      }
      s.credentials.push_back(std::move(c));
    }
  }
  s.listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is left at 0, so the system picks a free one; getsockname then writes it back
  // into addr.
  socklen_t len = sizeof addr;
  // Evaluated left to right, so a failed step skips the ones that depend on it.
  if (s.listen_fd < 0 || bind(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(s.listen_fd, 64) != 0 ||
      getsockname(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (s.listen_fd >= 0) close(s.listen_fd);
    throw std::runtime_error("cannot listen on loopback");
  }
  s.port = ntohs(addr.sin_port);
  // Accept reads the listener without the lock, so the thread may start only after the fields
  // above are set.
  s.acceptor = std::thread([&s] { s.Accept(); });
}

MongoServer::~MongoServer() { Stop(); }

int MongoServer::Port() const { return state_->port; }

std::string MongoServer::Addr() const { return "127.0.0.1:" + std::to_string(state_->port); }

void MongoServer::InsertBson(std::string_view database, std::string_view collection,
                             std::span<const std::uint8_t> bson) {
  bson_t view;
  size_t offset = 0;
  if (!bson_init_static(&view, bson.data(), bson.size()) ||
      !bson_validate(&view, BSON_VALIDATE_UTF8, &offset)) {
    throw std::invalid_argument("malformed BSON document");
  }
  bson_iter_t id;
  if (!bson_iter_init_find(&id, &view, "_id")) throw std::invalid_argument("document has no _id");
  std::lock_guard lock(state_->mu);
  // Creates the collection on its first insert.
  auto& docs = state_->collections[std::string(database) + "." + std::string(collection)];
  for (const auto& doc : docs) {
    bson_iter_t other;
    // Numeric ids are compared by value, so 1 and 1.0 are duplicates. Find relies on this when it
    // stops at the first match.
    if (bson_iter_init_find(&other, doc.get(), "_id") && ValuesEqual(&other, &id)) {
      throw std::invalid_argument("duplicate _id");
    }
  }
  // Stores a copy, so the caller may release its bytes afterwards.
  docs.emplace_back(&view);
}

void MongoServer::Insert(std::string_view database, std::string_view collection,
                         std::string_view json) {
  bson_error_t error;
  bson_t* doc = bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()),
                                   static_cast<ssize_t>(json.size()), &error);
  if (doc == nullptr) throw std::invalid_argument(std::string("malformed JSON: ") + error.message);
  // The parsed document is copied and released at once, so nothing leaks when InsertBson throws.
  Bson owned(doc);
  bson_destroy(doc);
  InsertBson(database, collection, std::span(bson_get_data(owned.get()), owned.get()->len));
}

std::vector<std::string> MongoServer::CommandNames() const {
  std::lock_guard lock(state_->mu);
  std::vector<std::string> names;
  for (const auto& [name, json] : state_->received) names.push_back(name);
  return names;
}

// Searches from the newest entry. The result is empty when the command was not received, and also
// for login commands, whose text is not kept.
std::string MongoServer::LastCommand(std::string_view name) const {
  std::lock_guard lock(state_->mu);
  for (auto it = state_->received.rbegin(); it != state_->received.rend(); ++it) {
    if (it->first == name) return it->second;
  }
  return "";
}

void MongoServer::Stop() {
  State& s = *state_;
  {
    std::lock_guard lock(s.mu);
    // A second call returns at once, so the destructor may follow an explicit Stop.
    if (s.stopping) return;
    s.stopping = true;
  }
  // Makes the blocked accept4 fail, which ends the acceptor's loop.
  shutdown(s.listen_fd, SHUT_RDWR);
  s.acceptor.join();
  // Closed only after the join, so the acceptor cannot use a descriptor number that has been given
  // to something else. From here on no connection thread is added.
  close(s.listen_fd);
  std::list<std::thread> threads;
  {
    std::lock_guard lock(s.mu);
    // Only shut down here: it wakes the blocked recv, and Serve then closes its own descriptor.
    for (int fd : s.conn_fds) shutdown(fd, SHUT_RDWR);
    threads.swap(s.conn_threads);
  }
  // Joined outside the lock, because each Serve takes the mutex before it ends and would otherwise
  // wait forever.
  for (auto& t : threads) t.join();
}

}  // namespace tillwork::testing
