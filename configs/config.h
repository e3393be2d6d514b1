#pragma once

// The configuration record, decoded from the configuration centre's document by
// its YAML key names.

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "platform/base/fields.h"
#include "zozuvud/config.h"

namespace tillwork::configs {

using base::Field;

struct dbConfig {
  std::string Host;
  int64_t Port = 0;
  std::string DBName;
  std::string User;
  std::string Pass;  // secret
  std::string Charset;
  int64_t MaxIdle = 0;
  int64_t MaxConnection = 0;

  static constexpr auto Fields() {
    return std::make_tuple(
        Field("Host", &dbConfig::Host, R"(yaml:"host")"),
        Field("Port", &dbConfig::Port, R"(yaml:"port")"),
        Field("DBName", &dbConfig::DBName, R"(yaml:"db_name")"),
        Field("User", &dbConfig::User, R"(yaml:"user")"),
        Field("Pass", &dbConfig::Pass, R"(yaml:"pass")"),
        Field("Charset", &dbConfig::Charset, R"(yaml:"charset")"),
        Field("MaxIdle", &dbConfig::MaxIdle, R"(yaml:"max_idle")"),
        Field("MaxConnection", &dbConfig::MaxConnection, R"(yaml:"max_connection")"));
  }
};

struct redisConfig {
  std::string Addr;      // host:port
  std::string Password;  // secret

  static constexpr auto Fields() {
    return std::make_tuple(Field("Addr", &redisConfig::Addr, R"(yaml:"addr")"),
                           Field("Password", &redisConfig::Password, R"(yaml:"password")"));
  }
};

struct logConfig {
  std::string Dir;
  std::string File;
  int64_t Level = 0;
  bool SaveFile = false;

  static constexpr auto Fields() {
    return std::make_tuple(Field("Dir", &logConfig::Dir, R"(yaml:"dir")"),
                           Field("File", &logConfig::File, R"(yaml:"file")"),
                           Field("Level", &logConfig::Level, R"(yaml:"level")"),
                           Field("SaveFile", &logConfig::SaveFile, R"(yaml:"savefile")"));
  }
};

struct payConfig {
  std::string NotifyDomain;    // scheme and host of the public callback address
  std::string SpbillCreateIP;  // the service's own address
  bool IsSwitch = false;       // daily limit and daily totals on
  int64_t RechargeLimit = 0;   // daily limit in fen; matched by its field name

  static constexpr auto Fields() {
    return std::make_tuple(
        Field("NotifyDomain", &payConfig::NotifyDomain, R"(yaml:"notify_domain")"),
        Field("SpbillCreateIP", &payConfig::SpbillCreateIP, R"(yaml:"spbill_create_ip")"),
        Field("IsSwitch", &payConfig::IsSwitch, R"(yaml:"is_switch")"),
        Field("RechargeLimit", &payConfig::RechargeLimit));
  }
};

struct EntityMongoDBUser {
  std::vector<std::string> Addrs;  // host:port
  std::string User;
  std::string Password;  // secret
  std::string Database;
  int64_t PoolLimit = 0;

  static constexpr auto Fields() {
    return std::make_tuple(
        Field("Addrs", &EntityMongoDBUser::Addrs, R"(yaml:"addrs")"),
        Field("User", &EntityMongoDBUser::User, R"(yaml:"user")"),
        Field("Password", &EntityMongoDBUser::Password, R"(yaml:"password")"),
        Field("Database", &EntityMongoDBUser::Database, R"(yaml:"database")"),
        Field("PoolLimit", &EntityMongoDBUser::PoolLimit, R"(yaml:"poollimit")"));
  }
};

// The whole record. Sections held by reference are shared_ptr; a reload decodes
// into a deep copy (see Clone), so a published record is never written again.
struct confHost {
  int64_t ListenPort = 0;
  std::shared_ptr<zozuvud::Config> Server;
  std::shared_ptr<dbConfig> DB;
  std::shared_ptr<redisConfig> Redis;
  std::shared_ptr<logConfig> Logs;
  std::shared_ptr<payConfig> Pay;
  EntityMongoDBUser MongoUser;
  bool SandBox = false;
  int64_t Brand = 0;

  static constexpr auto Fields() {
    return std::make_tuple(Field("ListenPort", &confHost::ListenPort, R"(yaml:"listen_port")"),
                           Field("Server", &confHost::Server, R"(yaml:"server")"),
                           Field("DB", &confHost::DB, R"(yaml:"db")"),
                           Field("Redis", &confHost::Redis, R"(yaml:"redis")"),
                           Field("Logs", &confHost::Logs, R"(yaml:"logs")"),
                           Field("Pay", &confHost::Pay, R"(yaml:"pay")"),
                           Field("MongoUser", &confHost::MongoUser, R"(yaml:"mongodb_user")"),
                           Field("SandBox", &confHost::SandBox, R"(yaml:"sand_box")"),
                           Field("Brand", &confHost::Brand, R"(yaml:"brand")"));
  }
};

// A deep copy: every section is copied, none is shared with `c`.
confHost Clone(const confHost& c);

}  // namespace tillwork::configs
