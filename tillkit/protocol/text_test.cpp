#include "tillkit/protocol/text.h"

#include <gtest/gtest.h>

#include <string>

#include "tillkit/protocol/pay.pb.h"

namespace protocol {
namespace {

TEST(PayWire, ZeroReplyOrderIsEmpty) {
  ReplyOrder reply;
  reply.set_status(0);
  reply.set_msg("");
  EXPECT_EQ(reply.SerializeAsString(), "");
}

TEST(PayWire, StatusIsVarint) {
  ReplyOrder reply;
  reply.set_status(200002);
  // tag 0x08, then 200002 = 0x30d42 in 7-bit groups, low group first.
  EXPECT_EQ(reply.SerializeAsString(), std::string("\x08\xc2\x9a\x0c", 4));

  reply.set_status(-1);
  const std::string negative = reply.SerializeAsString();
  EXPECT_EQ(negative.size(), 11u);  // the tag and a ten-byte varint
  ReplyOrder back;
  ASSERT_TRUE(back.ParseFromString(negative));
  EXPECT_EQ(back.status(), -1);
}

TEST(PayWire, UnknownFieldSurvivesRoundTrip) {
  // TradeNo "T1", then field 13 as a length-delimited "xy".
  const std::string wire("\x12\x02T1\x6a\x02xy", 8);
  UnifiedOrder order;
  ASSERT_TRUE(order.ParseFromString(wire));
  EXPECT_EQ(order.tradeno(), "T1");
  EXPECT_EQ(order.SerializeAsString(), wire);
  EXPECT_EQ(String(order), R"(TradeNo:"T1" 13:"xy")");

  order.Clear();
  EXPECT_EQ(order.SerializeAsString(), "");
}

TEST(PayWire, RegisteredNames) {
  EXPECT_EQ(UnifiedOrder::descriptor()->full_name(), "protocol.UnifiedOrder");
  EXPECT_EQ(ReplyOrder::descriptor()->FindFieldByName("Ext2")->message_type()->full_name(),
            "protocol.ReplyOrder.Ext2Entry");
  EXPECT_EQ(VerifyOrder::descriptor()->index(), 1);
  EXPECT_EQ(ReplyCommon::descriptor()->index(), 3);
}

TEST(PayText, CompactForm) {
  UnifiedOrder unified;
  unified.set_openid("o1");
  unified.set_isdebug(1);
  (*unified.mutable_ext())["b"] = "2";
  (*unified.mutable_ext())["a"] = "1";

  ReplyOrder quoted;
  quoted.set_status(-3);
  quoted.set_msg("say \"hi\"\n\\\t\x01");

  ReplyCommon chinese;
  chinese.set_msg("系统错误");

  ReplyCommon bad_bytes;
  bad_bytes.set_status(7);
  bad_bytes.set_msg("a\xff\xe6\x9c");

  VerifyOrder verify;
  verify.set_orderno("N1");
  verify.set_price(600);

  struct Case {
    const char* what;
    const google::protobuf::Message& message;
    std::string want;
  } cases[] = {
      // zero fields are left out, maps print one entry per field in key order
      {"maps", unified, R"(OpenID:"o1" IsDebug:1 Ext:{key:"a" value:"1"} Ext:{key:"b" value:"2"})"},
      // quotes, backslashes and control characters are escaped
      {"escapes", quoted, R"(Status:-3 Msg:"say \"hi\"\n\\\t\x01")"},
      // UTF-8 text is kept as it is
      {"utf8", chinese, "Msg:\"系统错误\""},
      // bytes that are not UTF-8 are escaped one by one
      {"bad bytes", bad_bytes, R"(Status:7 Msg:"a\xff\xe6\x9c")"},
      // unsigned fields in decimal
      {"verify", verify, R"(OrderNo:"N1" Price:600)"},
      // nothing set: an empty text
      {"empty", ReplyOrder::default_instance(), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(String(c.message), c.want) << c.what;
  }
}

TEST(PayJson, VerifyOrder) {
  VerifyOrder no_openid;
  no_openid.set_status(0);
  no_openid.set_orderno("2612210001");
  no_openid.set_transactionid("tx-9");
  no_openid.set_price(600);

  VerifyOrder full = no_openid;
  full.set_status(-2);
  full.set_msg("ok");
  full.set_openid("p\"1");

  VerifyOrder bad_bytes;
  bad_bytes.set_msg("a\xff");

  struct Case {
    const char* what;
    const VerifyOrder& order;
    std::string want;
  } cases[] = {
      // zero Status and empty Openid leave their keys out
      {"zeros", no_openid, R"({"OrderNo":"2612210001","TransactionID":"tx-9","Price":600})"},
      // every key, in field order
      {"full", full,
       R"({"Status":-2,"Msg":"ok","OrderNo":"2612210001","TransactionID":"tx-9","Price":600,"Openid":"p\"1"})"},
      // an invalid byte cannot break the body
      {"bad bytes", bad_bytes, "{\"Msg\":\"a\xef\xbf\xbd\"}"},
      {"empty", VerifyOrder::default_instance(), "{}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Json(c.order), c.want) << c.what;
  }
}

}  // namespace
}  // namespace protocol
