/*
 * Drives the MongoDB read path end to end against a MongoServer that a test starts, fills with
 * JSON documents and can stop. The fixture tests share one way of dialling and check what a find
 * returns and, through the server's record of commands, what was sent. The dial tests set up their
 * own server, or none, and cover login, escaping and refused addresses. Failures are told apart by
 * ErrNotFound or by their text, so the expected messages are pinned down here too.
 */
#include "platform/mongo/database.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "testing/mongo/mongo_server.h"

#if defined(__SANITIZE_THREAD__)
// libmongoc and libbson are not built for the race detector: the reference counts
// their threads share a topology through are invisible to it, so it reports the
// frees of those objects as races. Our own code stays checked.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libmongoc-1.0.so.0\nrace:libbson-1.0.so.0\n";
}
#endif

namespace tillwork::mongo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Pair;
using tillwork::testing::MongoServer;
using tillwork::testing::MongoServerOptions;

// Characters that would break a connection string unless escaped.
constexpr char kPassword[] = "p@ss:w/rd%?#,";

// The mechanisms are a parameter so that a test can offer a single one. User, password and
// authentication database must agree with Info below, or the dial in SetUp fails.
MongoServerOptions Options(std::vector<std::string> mechanisms = {"SCRAM-SHA-256", "SCRAM-SHA-1"}) {
  return {.user = "game_reader",
          .password = kPassword,
          .auth_database = "players",
          .mechanisms = std::move(mechanisms)};
}

// The pool limit of 4 is half the thread count of the concurrency test, so its readers have to
// share connections. The password is a parameter for the test of a refused login.
DialInfo Info(const MongoServer& server, std::string password = kPassword) {
  return {.Addrs = {server.Addr()},
          .Database = "players",
          .User = "game_reader",
          .Password = std::move(password),
          .PoolLimit = 4,
          .Timeout = std::chrono::milliseconds(500)};
}

class MongoDatabaseTest : public ::testing::Test {
 protected:
  // Seeds three documents that differ in the type of their key or in their database: the text
  // "1001", the 64-bit number 2002, and the text "3003" in `other`. A failed dial ends the test
  // here, so the test bodies use db_ without a null check.
  void SetUp() override {
    server_.Insert("players", "user_redis",
                   R"({"_id": "1001", "lh_token": "tok-1001", "lh_openid": "oid", "level": 7})");
    server_.Insert("players", "user_redis",
                   R"({"_id": {"$numberLong": "2002"}, "lh_token": "tok-2002"})");
    server_.Insert("other", "user_redis", R"({"_id": "3003", "lh_token": "elsewhere"})");
    auto db = Database::Dial(Info(server_));
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    db_ = *db;
  }

  // Declared before db_, so it is destroyed after it: the handle can still end its sessions on a
  // running server.
  MongoServer server_{Options()};
  std::shared_ptr<const Database> db_;
};

TEST_F(MongoDatabaseTest, FindsOneFieldAndTheIdWithAProjection) {
  EXPECT_EQ(db_->Name(), "players");
  auto doc = db_->FindOneById("user_redis", "1001", "lh_token");
  ASSERT_TRUE(doc.has_value()) << doc.error().Text();
  EXPECT_THAT(*doc, ElementsAre(Pair("_id", "1001"), Pair("lh_token", "tok-1001")));

  // The reply alone would not show how the id was typed or that the server did the narrowing, so
  // the command as sent is checked as well.
  const std::string find = server_.LastCommand("find");
  EXPECT_THAT(find, HasSubstr(R"("find" : "user_redis")"));
  EXPECT_THAT(find, HasSubstr(R"("filter" : { "_id" : "1001" })"));
  EXPECT_THAT(find, HasSubstr(R"("projection" : { "lh_token" : 1 })"));
  EXPECT_THAT(find, HasSubstr(R"("$db" : "players")"));
}

TEST_F(MongoDatabaseTest, MatchesTheIdByItsType) {
  struct Case {
    const char* name;
    // A closure rather than a stored id, because the overload is picked at compile time: "1001"
    // goes to the text version and 2002 to the number version.
    std::function<base::Result<Document>()> find;
    std::optional<std::string> token;  // nothing: not found
  };
  const std::vector<Case> cases = {
      // a text id finds the document keyed by that text
      {"text", [&] { return db_->FindOneById("user_redis", "1001", "lh_token"); }, "tok-1001"},
      // a number finds the numerically keyed document; its "_id" is no text
      {"number", [&] { return db_->FindOneById("user_redis", 2002, "lh_token"); }, "tok-2002"},
      // the number's decimal text is another value
      {"text of number", [&] { return db_->FindOneById("user_redis", "2002", "lh_token"); }, {}},
      // and the text's number likewise
      {"number of text", [&] { return db_->FindOneById("user_redis", 1001, "lh_token"); }, {}},
      // documents of other databases are not seen
      {"other database", [&] { return db_->FindOneById("user_redis", "3003", "lh_token"); }, {}},
      // nor of other collections
      {"other collection", [&] { return db_->FindOneById("users", "1001", "lh_token"); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = c.find();
    if (c.token) {
      ASSERT_TRUE(doc.has_value()) << doc.error().Text();
      EXPECT_EQ(doc->at("lh_token"), *c.token);
    } else {
      ASSERT_FALSE(doc.has_value());
      EXPECT_TRUE(doc.error().Is(ErrNotFound()));
      EXPECT_EQ(doc.error().Text(), "not found");
    }
  }
  // The match was made on a numeric "_id", and values that are not texts are dropped, so the key
  // is missing although the document was found.
  EXPECT_FALSE(db_->FindOneById("user_redis", 2002, "lh_token")->contains("_id"));
}

// The first field does not exist in the seeded document and the second holds the number 7. Both
// finds still succeed with "_id" alone, so a caller must look for the field itself and not rely on
// ErrNotFound.
TEST_F(MongoDatabaseTest, AbsentAndNonTextFieldsAreLeftOut) {
  for (const char* field : {"min_session_key", "level"}) {
    SCOPED_TRACE(field);
    auto doc = db_->FindOneById("user_redis", "1001", field);
    ASSERT_TRUE(doc.has_value()) << doc.error().Text();
    EXPECT_THAT(*doc, ElementsAre(Pair("_id", "1001")));
  }
}

// The find comes first so that there is a session to end. db_ is the only owner of the handle, so
// reset() runs its destructor at once and the command is on record before the names are read.
TEST_F(MongoDatabaseTest, EndsItsSessionsWhenReleased) {
  ASSERT_TRUE(db_->FindOneById("user_redis", "1001", "lh_token").has_value());
  db_.reset();
  const auto names = server_.CommandNames();
  EXPECT_NE(std::find(names.begin(), names.end(), "endSessions"), names.end());
  EXPECT_THAT(server_.LastCommand("endSessions"), HasSubstr(R"("endSessions" : [ { "id" : )"));
}

TEST_F(MongoDatabaseTest, FailsOnceTheServerIsGone) {
  server_.Stop();
  auto doc = db_->FindOneById("user_redis", "1001", "lh_token");
  ASSERT_FALSE(doc.has_value());
  // A lost server must stay distinguishable from a missing document, or a caller would take an
  // outage for an unknown id.
  EXPECT_FALSE(doc.error().Is(ErrNotFound()));
  EXPECT_THAT(doc.error().Text(), HasSubstr("Failed to connect to target host: " + server_.Addr()));
}

// Eight threads with 20 finds each must give 8 * 20 = 160 hits over at most 4 connections. The
// threads only count, and the check is made after the joins, when the total is final.
TEST_F(MongoDatabaseTest, ServesConcurrentReadersFromASmallPool) {
  std::atomic<int> found = 0;
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        auto doc = db_->FindOneById("user_redis", "1001", "lh_token");
        if (doc.has_value() && doc->at("lh_token") == "tok-1001") ++found;
      }
    });
  }
  for (auto& r : readers) r.join();
  EXPECT_EQ(found.load(), 160);
}

TEST(MongoDialTest, LogsInWithEitherMechanism) {
  for (const char* mechanism : {"SCRAM-SHA-256", "SCRAM-SHA-1"}) {
    SCOPED_TRACE(mechanism);
    // With a single mechanism on offer, the login can succeed only through that one.
    MongoServer server(Options({mechanism}));
    server.Insert("players", "user_redis", R"({"_id": "1001", "lh_token": "t"})");
    auto db = Database::Dial(Info(server));
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    EXPECT_TRUE((*db)->FindOneById("user_redis", "1001", "lh_token").has_value());
  }
}

TEST(MongoDialTest, KeepsNamesWithSpecialCharactersIntact) {
  // Escaped into the connection string, and the user name again inside the login.
  const MongoServerOptions options{
      .user = "game,reader=1@x", .password = kPassword, .auth_database = "pl%a:yers"};
  MongoServer server(options);
  server.Insert("pl%a:yers", "user_redis", R"({"_id": "1001", "lh_token": "t"})");
  const DialInfo info{.Addrs = {server.Addr()},
                      .Database = "pl%a:yers",
                      .User = "game,reader=1@x",
                      .Password = kPassword,
                      .Timeout = std::chrono::milliseconds(500)};
  auto db = Database::Dial(info);
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  EXPECT_TRUE((*db)->FindOneById("user_redis", "1001", "lh_token").has_value());
  // The server must see the plain name, with neither the percent sign nor the colon left in
  // escaped form.
  EXPECT_THAT(server.LastCommand("find"), HasSubstr(R"("$db" : "pl%a:yers")"));
}

TEST(MongoDialTest, RefusesAWrongPasswordWithoutShowingIt) {
  MongoServer server(Options());
  const std::string wrong = "wrong:p@ss";
  auto db = Database::Dial(Info(server, wrong));
  ASSERT_FALSE(db.has_value());
  EXPECT_THAT(db.error().Text(), HasSubstr("Authentication failed."));
  // Error texts tend to end up in logs, so neither the password given nor the one the server
  // expects may appear in them.
  EXPECT_THAT(db.error().Text(), Not(HasSubstr(wrong)));
  EXPECT_THAT(db.error().Text(), Not(HasSubstr(kPassword)));
}

TEST(MongoDialTest, FailsWhenNoServerAnswers) {
  int port = 0;
  {
    // Lives just long enough to be given a port; once the scope ends nothing is expected to listen
    // there, so the dial has to run into its time-out.
    MongoServer gone;
    port = gone.Port();
  }
  DialInfo info{.Addrs = {"127.0.0.1:" + std::to_string(port)},
                .Database = "players",
                .User = "u",
                .Password = "secret-pw",
                .Timeout = std::chrono::milliseconds(300)};
  auto db = Database::Dial(info);
  ASSERT_FALSE(db.has_value());
  EXPECT_THAT(db.error().Text(), HasSubstr("No suitable servers found"));
  EXPECT_THAT(db.error().Text(), Not(HasSubstr("secret-pw")));
}

TEST(MongoDialTest, RefusesAddressesThatWouldChangeTheConnectionString) {
  struct Case {
    std::vector<std::string> addrs;
    std::string error;
  };
  const std::vector<Case> cases = {
      // nothing to dial
      {{}, "no MongoDB address given"},
      // a path would name another database
      {{"127.0.0.1:1/admin"}, R"(invalid MongoDB address "127.0.0.1:1/admin")"},
      // a query would add options
      {{"h:1?tls=false"}, R"(invalid MongoDB address "h:1?tls=false")"},
      // user info would replace the credentials
      {{"x@h:1"}, R"(invalid MongoDB address "x@h:1")"},
      // one entry may not smuggle a second host
      {{"a:1,b:2"}, R"(invalid MongoDB address "a:1,b:2")"},
      // an empty entry
      {{"a:1", ""}, R"(invalid MongoDB address "")"},
  };
  // The text is compared whole, which shows that the address itself was refused rather than
  // dialled in vain. In the last case the valid "a:1" does not make up for the empty entry beside
  // it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    DialInfo info;
    info.Addrs = c.addrs;
    info.Database = "players";
    auto db = Database::Dial(info);
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(db.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace tillwork::mongo
