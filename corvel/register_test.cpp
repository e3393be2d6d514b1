/*
 * Checks what Server::Register and NewServer accept and the exact text they refuse with. The
 * receivers here supply their method tables by hand, so each unsuitable signature reaches the
 * server's checks under a chosen name. A recording logger installed before each test captures the
 * per-method complaints, while the returned status carries the overall verdict. Serve is not
 * called, so nothing listens and no engine thread starts.
 */
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include "corvel/protocol/tcp/tcp.h"
#include "corvel/server.h"
#include "corvel/test_support.h"

namespace corvel {
namespace {

using google::protobuf::StringValue;

struct hidden {};

// One method per suitability rule, each failing exactly that rule.
struct Misfits {
  // The order matters, because the expected log lines follow the table from top to bottom.
  // "helper" is dropped for its lower-case first letter before any signature check, so eight
  // entries give seven lines.
  static std::vector<MethodDesc> MethodTable() {
    return {
        Method("TwoArgs", &Misfits::TwoArgs),         Method("NoContext", &Misfits::NoContext),
        Method("HiddenArg", &Misfits::HiddenArg),     Method("ValueReply", &Misfits::ValueReply),
        Method("HiddenReply", &Misfits::HiddenReply), Method("NoResult", &Misfits::NoResult),
        Method("IntResult", &Misfits::IntResult),     Method("helper", &Misfits::Helper),
    };
  }
  // The receiver counts as a parameter: two declared here make the 3 in the message, against the
  // four needed.
  base::Status TwoArgs(const Context&, const StringValue&) { return {}; }
  base::Status NoContext(int, const StringValue&, StringValue*) { return {}; }
  base::Status HiddenArg(const Context&, const hidden&, StringValue*) { return {}; }
  base::Status ValueReply(const Context&, const StringValue&, StringValue) { return {}; }
  base::Status HiddenReply(const Context&, const StringValue&, hidden*) { return {}; }
  // The number of results is checked before their type, so void is reported as 0 output parameters
  // and not as a wrong return type.
  void NoResult(const Context&, const StringValue&, StringValue*) {}
  int IntResult(const Context&, const StringValue&, StringValue*) { return 0; }
  base::Status Helper(const Context&, const StringValue&, StringValue*) { return {}; }
};

// Its only served method needs a mutable receiver.
struct Mutating {
  static std::vector<MethodDesc> MethodTable() { return {Method("Bump", &Mutating::Bump)}; }
  base::Status Bump(const Context&, const StringValue&, StringValue*) {
    ++n;
    return {};
  }
  int n = 0;
};

// Counterpart of Mutating: its const method can be served through a pointer to const.
struct Reader {
  static std::vector<MethodDesc> MethodTable() { return {Method("Get", &Reader::Get)}; }
  base::Status Get(const Context&, const StringValue&, StringValue*) const { return {}; }
};

class RegisterTest : public ::testing::Test {
 protected:
  // Runs after the members are built, so scope already exists when the global logger is replaced.
  void SetUp() override { RegisterLogger(log); }
  testsupport::SettingsScope scope;
  std::shared_ptr<testsupport::RecordingLogger> log =
      std::make_shared<testsupport::RecordingLogger>();
};

TEST_F(RegisterTest, MisfitsAreLoggedAndRefused) {
  auto server = NewServer("pay");
  ASSERT_TRUE(server);
  auto st = (*server)->Register(std::make_shared<Misfits>());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "corvel.server.Register: type pay has no exported methods of suitable type");
  // Asked of the library instead of spelled out, so the expected lines match however it writes a
  // type in an unnamed namespace.
  const std::string hiddenName = methoddetail::TypeName<hidden>();
  // Comparing the whole vector also proves that "helper" left no line.
  EXPECT_EQ(log->Lines(),
            (std::vector<std::string>{
                "[ERROR] corvel.suitableMethods: method \"TwoArgs\" has 3 input parameters; "
                "needs exactly four",
                "[ERROR] corvel.suitableMethods: method \"NoContext\" must take the call context "
                "as its first parameter",
                "[ERROR] corvel.suitableMethods: argument type of method \"HiddenArg\" is not "
                "exported: \"" +
                    hiddenName + "\"",
                "[ERROR] corvel.suitableMethods: reply type of method \"ValueReply\" is not a "
                "pointer: \"google.protobuf.StringValue\"",
                "[ERROR] corvel.suitableMethods: reply type of method \"HiddenReply\" is not "
                "exported: \"*" +
                    hiddenName + "\"",
                "[ERROR] corvel.suitableMethods: method \"NoResult\" has 0 output parameters; "
                "needs exactly one",
                "[ERROR] corvel.suitableMethods: return type of method \"IntResult\" is \"int\", "
                "must be error",
            }));
}

TEST_F(RegisterTest, ConstReceiverGetsTheHint) {
  auto server = NewServer("pay");
  // Through a const pointer Bump is skipped, which leaves no methods. A second pass over the table
  // as if by reference does find Bump, and that adds the hint.
  auto st = (*server)->Register(std::shared_ptr<const Mutating>(std::make_shared<Mutating>()));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "corvel.server.Register: type pay has no exported methods of suitable type (hint: "
            "pass a pointer to value of that type)");
  // Bump is skipped ahead of the logged checks, and the second pass runs with reporting off.
  EXPECT_TRUE(log->Lines().empty());
  // const methods are served from a const receiver.
  EXPECT_TRUE((*server)->Register(std::shared_ptr<const Reader>(std::make_shared<Reader>())));
}

TEST_F(RegisterTest, SecondReceiverIsRefused) {
  auto server = NewServer("pay");
  ASSERT_TRUE((*server)->Register(std::make_shared<Mutating>()));
  // Services are keyed by the server's name, not the receiver's type, so an unrelated type still
  // collides on "pay".
  auto st = (*server)->Register(std::make_shared<Reader>());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "corvel.server.Register: service already defined: pay");
}

TEST_F(RegisterTest, NewServerNeedsTransportProtocolAndCodec) {
  // NewServer checks transporter, protocol and codec in that order and stops at the first gap.
  // Clearing all three and then filling one at a time brings up each message in turn.
  RegisterTransporter(nullptr, nullptr);
  RegisterProtocol(nullptr);
  RegisterCodec(nullptr);
  EXPECT_EQ(NewServer("pay").error().Text(), "transporter undefined");
  // NewServer asks only for the server-side creator, so the first argument can stay null.
  RegisterTransporter(nullptr, [] { return std::make_shared<socket::ServerSocket>(); });
  EXPECT_EQ(NewServer("pay").error().Text(), "protocol undefined");
  RegisterProtocol(std::make_shared<tcp::TCPProtocol>());
  EXPECT_EQ(NewServer("pay").error().Text(), "codec undefined");
}

}  // namespace
}  // namespace corvel
