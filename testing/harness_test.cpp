/*
 * Proves against live servers that the environment fixtures do their job: a private database
 * accepts a table and a row, a key stored under one prefix is absent under another, and a private
 * redis-server answers. Each test asks through a client connection it opens itself, so the result
 * is seen from outside the fixture. The fixtures clean up in their destructors, while the client
 * handles are closed at the end of each test body.
 */
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <mysql.h>

#include "testing/env.h"

namespace tillwork::testing {
namespace {

TEST(Harness, MariaDbAnswersAQueryInItsOwnDatabase) {
  TestDatabase db;
  db.Exec("CREATE TABLE t (id INT PRIMARY KEY, v VARCHAR(10)); INSERT INTO t VALUES (1, 'x')");
  const MysqlServer& s = TestMysql();
  MYSQL* c = mysql_init(nullptr);
  ASSERT_NE(mysql_real_connect(c, s.host.c_str(), s.user.c_str(), s.password.c_str(),
                               db.Name().c_str(), s.port, nullptr, 0),
            nullptr)
      << mysql_error(c);
  ASSERT_EQ(mysql_query(c, "SELECT v FROM t WHERE id = 1"), 0) << mysql_error(c);
  MYSQL_RES* r = mysql_store_result(c);
  MYSQL_ROW row = mysql_fetch_row(r);
  ASSERT_NE(row, nullptr);
  EXPECT_STREQ(row[0], "x");
  mysql_free_result(r);
  mysql_close(c);
}

TEST(Harness, RedisAnswersPingAndKeepsKeysApart) {
  RedisKeySpace space;
  redisContext* c = redisConnect(TestRedisHost().c_str(), TestRedisPort());
  ASSERT_TRUE(c != nullptr && !c->err);
  auto* pong = static_cast<redisReply*>(redisCommand(c, "PING"));
  ASSERT_NE(pong, nullptr);
  EXPECT_STREQ(pong->str, "PONG");
  freeReplyObject(pong);
  // Both spaces use the name k, but their prefixes differ, so the EXISTS below must count 0
  // although this key is set.
  freeReplyObject(redisCommand(c, "SET %s 1", space.Key("k").c_str()));
  RedisKeySpace other;
  auto* got = static_cast<redisReply*>(redisCommand(c, "EXISTS %s", other.Key("k").c_str()));
  EXPECT_EQ(got->integer, 0);
  freeReplyObject(got);
  redisFree(c);
}

TEST(Harness, OwnRedisProcessStartsAndStops) {
  RedisProcess redis;
  redisContext* c = redisConnect("127.0.0.1", redis.Port());
  ASSERT_TRUE(c != nullptr && !c->err);
  auto* pong = static_cast<redisReply*>(redisCommand(c, "PING"));
  EXPECT_STREQ(pong->str, "PONG");
  freeReplyObject(pong);
  redisFree(c);
}

}  // namespace
}  // namespace tillwork::testing
