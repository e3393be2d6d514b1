// tillwork-stack: runs the local stack around the service on loopback until
// SIGINT or SIGTERM, and prints the environment the service needs.
//
//   tillwork-stack --mysql-port N --mysql-user U --redis-addr HOST:PORT [options]
//
// With --verify the service runs with test mode off: an order is paid when the
// WeChat Pay stand-in sends its signed notice, on POST <control>/pay?order=N
// (TILLWORK_STACK_CONTROL in the environment lines).
//
// Every option may also come from the environment as TILLWORK_STACK_<NAME>
// (--mysql-port: TILLWORK_STACK_MYSQL_PORT); a flag wins. Passwords and the
// demo channel's merchant key (required) come from the environment only, so
// they never show in the process list: TILLWORK_STACK_MYSQL_PASSWORD,
// TILLWORK_STACK_REDIS_PASSWORD, TILLWORK_STACK_WECHAT_APP_KEY.

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "testing/stack/stack.h"

namespace {

using tillwork::testing::GameNotification;
using tillwork::testing::Stack;
using tillwork::testing::StackOptions;

constexpr char kUsage[] =
    "usage: tillwork-stack --mysql-port N --mysql-user USER --redis-addr HOST:PORT\n"
    "         [--mysql-host HOST] [--mysql-database NAME] [--mongo-database NAME]\n"
    "         [--listen-port N] [--rpc-port N] [--service-name NAME]\n"
    "         [--log-dir DIR] [--log-level N] [--env-file FILE] [--verify]\n"
    "  options may also be set as TILLWORK_STACK_<OPTION> (e.g. TILLWORK_STACK_MYSQL_PORT);\n"
    "  passwords only so: TILLWORK_STACK_MYSQL_PASSWORD, TILLWORK_STACK_REDIS_PASSWORD,\n"
    "  and the demo WeChat channel's merchant key (required): TILLWORK_STACK_WECHAT_APP_KEY\n";

std::mutex out_mu;

void Say(const std::string& line) {
  std::lock_guard lock(out_mu);
  std::cout << "tillwork-stack: " << line << std::endl;
}

// NAME_OF_OPTION for "--name-of-option".
std::string EnvName(const std::string& flag) {
  std::string name = "TILLWORK_STACK_";
  for (char c : flag.substr(2)) {
    name += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return name;
}

std::string Getenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

// Single-quoted for a POSIX shell.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

struct Args {
  StackOptions options;
  std::string env_file;
};

bool ParseInt(const std::string& text, int& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Fills `args` from the flags and the environment; an error text on failure.
std::string Parse(int argc, char** argv, Args& args) {
  StackOptions& o = args.options;
  std::map<std::string, std::function<std::string(const std::string&)>> setters;
  auto text = [&](const char* flag, std::string& field) {
    setters[flag] = [&field](const std::string& v) {
      field = v;
      return std::string();
    };
  };
  auto number = [&](const char* flag, int& field) {
    setters[flag] = [&field, flag](const std::string& v) {
      return ParseInt(v, field) ? std::string() : std::string(flag) + " takes a number";
    };
  };
  text("--mysql-host", o.mysql_host);
  number("--mysql-port", o.mysql_port);
  text("--mysql-user", o.mysql_user);
  text("--mysql-database", o.mysql_database);
  text("--mongo-database", o.mongo_database);
  text("--redis-addr", o.redis_addr);
  number("--listen-port", o.listen_port);
  number("--rpc-port", o.rpc_port);
  text("--service-name", o.service_name);
  text("--log-dir", o.log_dir);
  number("--log-level", o.log_level);
  text("--env-file", args.env_file);

  for (auto& [flag, set] : setters) {
    if (std::string v = Getenv(EnvName(flag)); !v.empty()) {
      if (auto err = set(v); !err.empty()) return EnvName(flag) + ": " + err;
    }
  }
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "-h" || flag == "--help") return "help";
    if (flag == "--verify") {
      o.sand_box = false;
      continue;
    }
    auto it = setters.find(flag);
    if (it == setters.end()) return "unknown option " + flag;
    if (i + 1 >= argc) return flag + " needs a value";
    if (auto err = it->second(argv[++i]); !err.empty()) return err;
  }
  o.mysql_password = Getenv("TILLWORK_STACK_MYSQL_PASSWORD");
  o.redis_password = Getenv("TILLWORK_STACK_REDIS_PASSWORD");
  o.wechat_app_key = Getenv("TILLWORK_STACK_WECHAT_APP_KEY");
  if (o.mysql_port <= 0) return "--mysql-port is required";
  if (o.mysql_user.empty()) return "--mysql-user is required";
  if (o.redis_addr.empty()) return "--redis-addr is required";
  if (o.wechat_app_key.empty()) return "TILLWORK_STACK_WECHAT_APP_KEY is required";
  return "";
}

// Written whole under a temporary name, then renamed: a reader that sees the
// file sees all of it, and only once everything is up.
bool WriteEnvFile(const std::string& path, const std::vector<std::string>& lines) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    for (const auto& l : lines) out << l << "\n";
    if (!out.flush()) return false;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  return !ec;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  if (auto err = Parse(argc, argv, args); !err.empty()) {
    if (err == "help") {
      std::cout << kUsage;
      return 0;
    }
    std::cerr << "tillwork-stack: " << err << "\n" << kUsage;
    return 2;
  }

  // Blocked before any thread starts, so only sigwait below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  try {
    Stack stack(args.options, [](const GameNotification& n) {
      Say("game server received " + n.path + " " + n.body);
    });
    Say("configuration centre " + stack.Confcenter().Addr() + ", namespace " + Stack::kNamespace);
    Say("naming server " + stack.Nacos().Host() + ":" + std::to_string(stack.Nacos().Port()));
    Say("MongoDB " + stack.Mongo().Addr() + ", player " + tillwork::testing::kDemoPlayerID);
    Say("game server " + stack.Game().NotifyURL());
    Say("WeChat Pay " + stack.WechatPay().BaseUrl());
    Say(args.options.sand_box
            ? std::string("test mode: the service pays its own orders")
            : "test mode off: pay an order with POST " + stack.ControlUrl() + "/pay?order=N");
    Say("service HTTP port " + std::to_string(stack.ListenPort()) + ", RPC " + stack.RpcAddr() +
        " as " + stack.ServiceName());

    std::vector<std::string> lines;
    for (const auto& list : {stack.Env(), stack.Endpoints()}) {
      for (const auto& [name, value] : list)
        lines.push_back("export " + name + "=" + ShellQuote(value));
    }
    {
      std::lock_guard lock(out_mu);
      for (const auto& l : lines) std::cout << l << "\n";
      std::cout.flush();
    }
    if (!args.env_file.empty() && !WriteEnvFile(args.env_file, lines)) {
      std::cerr << "tillwork-stack: cannot write " << args.env_file << "\n";
      return 1;
    }
    Say("ready; stop with Ctrl-C");

    int sig = 0;
    sigwait(&stop_signals, &sig);
    Say(std::string("stopping on ") + (sig == SIGINT ? "SIGINT" : "SIGTERM"));
    if (!args.env_file.empty()) {
      std::error_code ec;
      std::filesystem::remove(args.env_file, ec);
    }
  } catch (const std::exception& e) {
    std::cerr << "tillwork-stack: " << e.what() << "\n";
    return 1;
  }
  Say("stopped");
  return 0;
}
