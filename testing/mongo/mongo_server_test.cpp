/*
 * Drives a MongoServer over loopback and checks what it refuses as much as what it serves. Connect
 * opens a libmongoc client, and Command turns each reply into a plain error string, so that the
 * tests can keep their cases in tables and compare text. The broken-frame test writes raw bytes to
 * a socket instead, since it needs messages a driver would not send. The last test exercises the
 * Base64 helpers without a server.
 */
#include "testing/mongo/mongo_server.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "testing/mongo/scram.h"

namespace tillwork::testing {
namespace {

using ::testing::HasSubstr;

// Lets Client release its handle through mongoc_client_destroy. The tests declare the server
// before the client, so the client is destroyed first.
struct ClientDeleter {
  void operator()(mongoc_client_t* c) const { mongoc_client_destroy(c); }
};
using Client = std::unique_ptr<mongoc_client_t, ClientDeleter>;

Client Connect(const MongoServer& server, const std::string& credentials = "u:pw@") {
  // The static makes mongoc_init run once, at the first call, before a client is created.
  static const bool initialised = [] {
    mongoc_init();
    return true;
  }();
  (void)initialised;
  // No authSource is given, so libmongoc takes the path "app" as the authentication database,
  // which is why UserOptions defines the user there. With empty credentials the URI names no user
  // and the driver does not log in. Turning serverSelectionTryOnce off makes selection retry until
  // the 1000 ms are over.
  const std::string uri = "mongodb://" + credentials + server.Addr() +
                          "/app?serverSelectionTimeoutMS=1000&serverSelectionTryOnce=false";
  Client c(mongoc_client_new(uri.c_str()));
  mongoc_client_set_error_api(c.get(), MONGOC_ERROR_API_VERSION_2);
  return c;
}

// Runs a command on database "app"; the error text, or "" on success.
std::string Command(mongoc_client_t* client, const char* json) {
  bson_error_t error;
  // The length -1 tells libbson that the text ends at its NUL.
  bson_t* cmd = bson_new_from_json(reinterpret_cast<const uint8_t*>(json), -1, &error);
  bson_t reply;
  // libmongoc initialises reply on failure too, so destroying it below is right on both paths.
  bool ok = mongoc_client_command_simple(client, "app", cmd, nullptr, &reply, &error);
  bson_destroy(cmd);
  bson_destroy(&reply);
  return ok ? "" : error.message;
}

// Matches the default credentials of Connect and the database in its URI; change the three
// together.
MongoServerOptions UserOptions() { return {.user = "u", .password = "pw", .auth_database = "app"}; }

TEST(MongoServerTest, AnswersWhatItDoesNotServeWithAnError) {
  MongoServer server(UserOptions());
  server.Insert("app", "c", R"({"_id": 1, "name": "x"})");
  Client client = Connect(server);
  struct Case {
    const char* command;
    const char* error;
  };
  const Case cases[] = {
      // served: a ping and a find by _id, with $eq or a plain value
      {R"({"ping": 1})", ""},
      {R"({"find": "c", "filter": {"_id": {"$eq": 1}}})", ""},
      // other commands are unknown
      {R"({"insert": "c", "documents": [{"_id": 2}]})", "no such command: 'insert'"},
      // filters on other fields or with other operators
      {R"({"find": "c", "filter": {"name": "x"}})", "only a filter on _id is supported"},
      {R"({"find": "c", "filter": {"_id": {"$gt": 0}}})", "only a filter on _id is supported"},
      {R"({"find": "c", "filter": {}})", "only a filter on _id is supported"},
      // options that change the result
      {R"({"find": "c", "filter": {"_id": 1}, "sort": {"name": 1}})",
       "unsupported find option 'sort'"},
      // projections beyond top-level inclusion
      {R"({"find": "c", "filter": {"_id": 1}, "projection": {"name": 0}})",
       "exclusion projections are not supported"},
      {R"({"find": "c", "filter": {"_id": 1}, "projection": {"a.b": 1}})",
       "unsupported projection path 'a.b'"},
      // login steps out of order or malformed
      {R"({"saslContinue": 1, "conversationId": 1, "payload": ""})", "No SASL session state found"},
      {R"({"saslStart": 1, "mechanism": "PLAIN", "payload": "x"})",
       "Received authentication for mechanism PLAIN which is not enabled"},
      {R"({"saslStart": 1, "mechanism": "SCRAM-SHA-256", "payload": "n=u,r=abc"})",
       "Authentication failed."},
      {R"({"saslStart": 1, "mechanism": "SCRAM-SHA-256", "payload": "n,,n=other,r=abc"})",
       "Authentication failed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // The whole text is compared, and "" stands for success. The cases share one client, so they
    // run one after another on it.
    EXPECT_EQ(Command(client.get(), c.command), c.error);
  }
}

TEST(MongoServerTest, AsksForALoginBeforeAFind) {
  MongoServer server(UserOptions());
  // The server has a user but this client names none, so the commands arrive without a login.
  Client anonymous = Connect(server, "");
  EXPECT_EQ(Command(anonymous.get(), R"({"ping": 1})"), "");
  EXPECT_EQ(Command(anonymous.get(), R"({"find": "c", "filter": {"_id": 1}})"),
            "command find requires authentication");
}

TEST(MongoServerTest, RefusesMalformedDocumentsToInsert) {
  MongoServer server;
  // This first document is what the 1.0 case below collides with.
  server.Insert("app", "c", R"({"_id": 1})");
  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {R"({"name": "x"})", "document has no _id"},
      // 1.0 equals 1 as a query compares numbers
      {R"({"_id": 1.0})", "duplicate _id"},
      {R"({"_id": )", "malformed JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    try {
      server.Insert("app", "c", c.json);
      // Reached only when Insert did not throw.
      ADD_FAILURE() << "inserted";
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.error));
    }
  }
}

// A message header: total length, request id, response to, op code.
std::string Frame(int32_t length, int32_t op_code, std::string_view body) {
  std::string out;
  // Each value goes out as four bytes, lowest first: 2013 (0x07dd) becomes dd 07 00 00. The length
  // is written as passed and not checked against the body, so a case can announce a false one.
  for (int32_t v : {length, 1, 0, op_code}) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  return out + std::string(body);
}

// Announces the true length, so whatever is broken lies in the body. Four flag bytes, a kind byte
// and the 15-byte ping below give 16 + 20 = 36.
std::string Msg(std::string_view body) {
  return Frame(static_cast<int32_t>(16 + body.size()), 2013, body);
}

TEST(MongoServerTest, DropsAConnectionWithABrokenFrameAndServesTheNext) {
  using namespace std::string_literals;
  // The length 0x0f counts 4 bytes for itself, 1 for the type, 5 for "ping" with its NUL, 4 for
  // the value and 1 for the end. The s suffix keeps the NUL bytes inside the literal.
  const std::string ping = "\x0f\0\0\0\x10ping\0\x01\0\0\0\0"s;  // {ping: 1}, no $db
  struct Case {
    const char* name;
    std::string bytes;
  };
  // A body is four flag bytes, then sections that each begin with a kind byte. The 0xff lengths
  // announce 255 bytes where far fewer follow. One literal is split before "a" because that letter
  // would otherwise be read as a further digit of \x10.
  const Case cases[] = {
      {"length below the header", Frame(15, 2013, "")},
      {"length beyond the limit", Frame(48'000'001, 2013, "")},
      {"unknown op code", Frame(20, 2012, "\0\0\0\0"s)},
      {"unknown required flag", Msg("\x04\0\0\0\0"s + ping)},
      {"no section", Msg("\0\0\0\0"s)},
      {"unknown section kind", Msg("\0\0\0\0\x02"s + ping)},
      {"document past the end", Msg("\0\0\0\0\0\xff\0\0\0\x10"
                                    "a\0\x01\0"s)},
      {"two body sections", Msg("\0\0\0\0\0"s + ping + "\0"s + ping)},
      {"sequence longer than the message", Msg("\0\0\0\0\0"s + ping + "\x01\xff\0\0\0docs\0"s)},
  };
  MongoServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own connection, as the server is expected to close it; the server itself
    // is shared, so it has to outlast them all.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(server.Port()));
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(c.bytes.size()));
    char byte;
    // recv gives 0 on an orderly close, while a reply would give 1.
    EXPECT_EQ(recv(fd, &byte, 1, 0), 0);  // closed without an answer
    close(fd);
  }
  Client client = Connect(server, "");
  EXPECT_EQ(Command(client.get(), R"({"ping": 1})"), "");
}

TEST(MongoScramTest, Base64RoundTrips) {
  // Lengths 0 to 4 cover the padding forms: "a" needs two '=', "ab" one and "abc" none. The last
  // string has an explicit length because it starts with a NUL.
  for (std::string s : {std::string(), std::string("a"), std::string("ab"), std::string("abc"),
                        std::string("abcd"), std::string("\0\xff\x10", 3)}) {
    std::string back;
    ASSERT_TRUE(Base64Decode(Base64Encode(s), back));
    EXPECT_EQ(back, s);
  }
  std::string out;
  EXPECT_FALSE(Base64Decode("abc", out));
}

}  // namespace
}  // namespace tillwork::testing
