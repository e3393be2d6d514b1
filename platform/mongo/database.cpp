/*
 * Connects to MongoDB through the C driver and looks up one document by its _id, returning the
 * text fields found. Dial checks the addresses, builds the connection string, creates the client
 * pool and pings the server before it hands out a Database. Each FindOneById builds a filter and
 * passes it to Pool::FindOne, which borrows a client for that one query. Driver messages go
 * through Scrub on their way into an Error, which is why the pool holds on to the password.
 */
#include "platform/mongo/database.h"

#include <mongoc/mongoc.h>

#include <mutex>
#include <utility>

namespace tillwork::mongo {
namespace {

using base::Error;
using base::Fail;
using base::Result;

// RFC 3986 unreserved characters stay, everything else is percent-encoded, so a
// user name, password or database name cannot change the connection string.
std::string Escape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Reading bytes as unsigned keeps c >> 4 within 0..15 for values from 0x80 up; a negative char
  // would index outside kHex.
  for (unsigned char c : s) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // High half first, then low: '@' is 0x40 and becomes "%40".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// An address is a host (name, IPv4 or bracketed IPv6) with an optional port; the
// characters that delimit parts of the connection string are refused.
bool ValidAddr(std::string_view a) {
  if (a.empty()) return false;
  for (unsigned char c : a) {
    // Refuses control characters, space, DEL and non-ASCII bytes besides the delimiters. A comma,
    // for instance, would turn one address into two hosts.
    if (c <= ' ' || c >= 0x7f ||
        std::string_view("/?#@,%\\").find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// Driver texts should never hold the password; make sure of it.
std::string Scrub(std::string text, std::string_view secret) {
  // An empty needle matches at every position, so the loop below would insert text without end.
  if (secret.empty()) return text;
  // The connection string carries the password percent-encoded, so a message quoting it would show
  // that form and not the raw one.
  const std::string escaped = Escape(secret);
  for (std::string_view s : {secret, std::string_view(escaped)}) {
    for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at)) {
      text.replace(at, s.size(), "xxxxx");
    }
  }
  return text;
}

// The driver must be initialised before its other functions are used; call_once makes concurrent
// callers wait until that has finished.
void InitDriver() {
  static std::once_flag once;
  std::call_once(once, [] { mongoc_init(); });
}

// Frees the document on every return path. Copying is disabled because two copies would destroy
// the same buffer.
struct BsonDoc {
  bson_t doc = BSON_INITIALIZER;
  BsonDoc() = default;
  ~BsonDoc() { bson_destroy(&doc); }
  BsonDoc(const BsonDoc&) = delete;
  BsonDoc& operator=(const BsonDoc&) = delete;
};

}  // namespace

const base::Error& ErrNotFound() {
  static const Error e = Error::Sentinel("not found");
  return e;
}

struct Database::Pool {
  mongoc_client_pool_t* pool = nullptr;
  std::string password;  // kept only to scrub driver texts

  ~Pool() {
    // The pointer is still null when pool creation failed in Dial and the half-built Pool is
    // dropped.
    if (pool != nullptr) mongoc_client_pool_destroy(pool);
  }

  // A connection taken from the pool for one operation.
  class Lease {
   public:
    // Popping blocks while all clients of a full pool are in use, so a thread that takes a second
    // lease while holding one can wait on itself.
    explicit Lease(mongoc_client_pool_t* p) : pool_(p), client_(mongoc_client_pool_pop(p)) {}
    ~Lease() { mongoc_client_pool_push(pool_, client_); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    mongoc_client_t* get() const { return client_; }

   private:
    mongoc_client_pool_t* pool_;
    mongoc_client_t* client_;
  };

  Error DriverError(const bson_error_t& e) const { return Error(Scrub(e.message, password)); }

  Result<Document> FindOne(const std::string& db, std::string_view collection, const bson_t* filter,
                           std::string_view field) const {
    BsonDoc opts;
    bson_t projection;
    // The child document writes into the parent's buffer, so it must be ended before anything else
    // is appended to opts.
    BSON_APPEND_DOCUMENT_BEGIN(&opts.doc, "projection", &projection);
    bson_append_int32(&projection, field.data(), static_cast<int>(field.size()), 1);
    bson_append_document_end(&opts.doc, &projection);
    // With one result in a single batch, the server closes its cursor at once and keeps nothing
    // open.
    BSON_APPEND_INT64(&opts.doc, "limit", 1);
    BSON_APPEND_BOOL(&opts.doc, "singleBatch", true);

    // Declared before the collection and cursor, which are destroyed by hand below, so the client
    // goes back to the pool only after both are gone.
    Lease client(pool);
    const std::string coll_name(collection);
    mongoc_collection_t* coll =
        mongoc_client_get_collection(client.get(), db.c_str(), coll_name.c_str());
    mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(coll, filter, &opts.doc, nullptr);

    // Stands unless a document or a driver error replaces it.
    Result<Document> result = Fail(ErrNotFound());
    const bson_t* doc = nullptr;
    // The document belongs to the cursor, so its strings are copied out before the cursor is
    // destroyed.
    if (mongoc_cursor_next(cursor, &doc)) {
      Document fields;
      bson_iter_t it;
      if (bson_iter_init(&it, doc)) {
        while (bson_iter_next(&it)) {
          // Values of other types are left out, so a matching document can give an empty result
          // that is still a success. A text _id is included too, since the projection does not
          // exclude it.
          if (BSON_ITER_HOLDS_UTF8(&it)) {
            uint32_t len = 0;
            const char* v = bson_iter_utf8(&it, &len);
            fields.emplace(bson_iter_key(&it), std::string(v, len));
          }
        }
      }
      result = std::move(fields);
    } else if (bson_error_t error; mongoc_cursor_error(cursor, &error)) {
      result = Fail(DriverError(error));
    }
    mongoc_cursor_destroy(cursor);
    mongoc_collection_destroy(coll);
    return result;
  }
};

Database::Database(std::string name, std::unique_ptr<Pool> pool)
    : name_(std::move(name)), pool_(std::move(pool)) {}

Database::~Database() = default;

Result<std::shared_ptr<const Database>> Database::Dial(const DialInfo& info) {
  if (info.Addrs.empty()) return Fail("no MongoDB address given");
  std::string uri_text = "mongodb://";
  if (!info.User.empty()) {
    uri_text += Escape(info.User) + ":" + Escape(info.Password) + "@";
  }
  for (size_t i = 0; i < info.Addrs.size(); ++i) {
    if (!ValidAddr(info.Addrs[i])) return Fail("invalid MongoDB address \"" + info.Addrs[i] + "\"");
    if (i > 0) uri_text += ",";
    uri_text += info.Addrs[i];
  }
  uri_text += "/" + Escape(info.Database);

  InitDriver();
  bson_error_t error;
  mongoc_uri_t* uri = mongoc_uri_new_with_error(uri_text.c_str(), &error);
  if (uri == nullptr) return Fail(Scrub(error.message, info.Password));
  const auto ms = static_cast<int32_t>(info.Timeout.count());
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS, ms);
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS, ms);
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SOCKETTIMEOUTMS, ms);
  // Zero or less keeps the driver's default pool size.
  if (info.PoolLimit > 0) {
    mongoc_uri_set_option_as_int32(uri, MONGOC_URI_MAXPOOLSIZE, info.PoolLimit);
  }

  auto pool = std::make_unique<Pool>();
  // Set before the pool is created, so that DriverError can already scrub a creation failure.
  pool->password = info.Password;
  pool->pool = mongoc_client_pool_new_with_error(uri, &error);
  // The client pool keeps its own copy of the URI; freeing it here covers the failure return below
  // as well.
  mongoc_uri_destroy(uri);
  if (pool->pool == nullptr) return Fail(pool->DriverError(error));
  // The driver requires this before the first client is popped, hence its place ahead of the ping.
  mongoc_client_pool_set_error_api(pool->pool, MONGOC_ERROR_API_VERSION_2);

  {
    // Creating a pool does not prove that a server is reachable; the ping forces a connection, so
    // a wrong host or login fails in Dial and not in the first lookup. The block returns the
    // client before the pool is handed on.
    Pool::Lease client(pool->pool);
    BsonDoc ping;
    BSON_APPEND_INT32(&ping.doc, "ping", 1);
    if (!mongoc_client_command_simple(client.get(),
                                      info.Database.empty() ? "admin" : info.Database.c_str(),
                                      &ping.doc, nullptr, nullptr, &error)) {
      return Fail(pool->DriverError(error));
    }
  }
  return std::shared_ptr<const Database>(new Database(info.Database, std::move(pool)));
}

Result<Document> Database::FindOneById(std::string_view collection, std::string_view id,
                                       std::string_view field) const {
  // A text filter matches only a text _id: "5" does not find a document whose _id is the number 5,
  // which needs the integer overload.
  BsonDoc filter;
  bson_append_utf8(&filter.doc, "_id", 3, id.data(), static_cast<int>(id.size()));
  return pool_->FindOne(name_, collection, &filter.doc, field);
}

Result<Document> Database::FindOneById(std::string_view collection, std::int64_t id,
                                       std::string_view field) const {
  BsonDoc filter;
  BSON_APPEND_INT64(&filter.doc, "_id", id);
  return pool_->FindOne(name_, collection, &filter.doc, field);
}

}  // namespace tillwork::mongo
