// Single-row INSERT throughput: the statement builder through the pool against
// raw prepared statements of the client library, with the same number of
// connections and threads. Prints the ratio at the end.
//
//   scripts/with-servers.sh build/bench/db/tw_bench_db

#include <benchmark/benchmark.h>
#include <mysql.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "db/sb.h"
#include "testing/env.h"

namespace {

using namespace tillwork;

constexpr int kConns = 8;

// Points at a local of main, so it is valid only while main is running the benchmarks.
testing::TestDatabase* benchDb = nullptr;
// Shared by both sides and never reset, so no two inserts in the process carry the same order id.
std::atomic<int64_t> serial{0};

std::string NextOrderId() { return "B" + std::to_string(serial.fetch_add(1)); }

// Each run starts on an empty table, so neither side pays for the other's rows.
void EmptyTable() { benchDb->Exec("TRUNCATE TABLE bench"); }

void SBInsert(benchmark::State& state) {
  // Thread 0 alone prepares the table and the pool. The other threads are held at the start of the
  // timed loop until it arrives, so none inserts too early.
  if (state.thread_index() == 0) {
    EmptyTable();
    const auto& s = testing::TestMysql();
    auto pool =
        mysql::Pool::Open(mysql::Options{s.host, s.port, s.user, s.password, benchDb->Name()});
    if (!pool) std::abort();
    (*pool)->SetMaxOpenConns(kConns);
    (*pool)->SetMaxIdleConns(kConns);
    // The builder chain below is given no pool, so this global is what connects it to the bench
    // database.
    db::Obj.store(std::make_shared<const db::Database>(db::Database{"", *pool}));
  }
  for (auto _ : state) {
    db::SBResult r =
        db::Insert()
            .Table("bench")
            .Value(db::SBValues{{"orderid", NextOrderId()}, {"price", 100}, {"note", "n"}})
            .Exec();
    if (!r.Success) {
      state.SkipWithError(r.Msg.c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// Every thread opens its own connection and statement, so 8 threads use 8 connections, the same
// number the pool is capped at.
void RawInsert(benchmark::State& state) {
  if (state.thread_index() == 0) EmptyTable();
  const auto& s = testing::TestMysql();
  MYSQL* m = mysql_init(nullptr);
  if (mysql_real_connect(m, s.host.c_str(), s.user.c_str(), s.password.c_str(),
                         benchDb->Name().c_str(), s.port, nullptr, 0) == nullptr) {
    state.SkipWithError(mysql_error(m));
    mysql_close(m);
    return;
  }
  // The placeholders are note, orderid, price; the b[0] to b[2] bindings below must keep that
  // order.
  const char* sql = "INSERT INTO bench (`note`,`orderid`,`price`) VALUES (?,?,?)";
  MYSQL_STMT* stmt = mysql_stmt_init(m);
  if (mysql_stmt_prepare(stmt, sql, std::strlen(sql)) != 0) std::abort();
  for (auto _ : state) {
    std::string orderId = NextOrderId();
    int32_t price = 100;
    char note[] = "n";
    MYSQL_BIND b[3];
    // Zeroing leaves the is_null and length pointers null, so the client library treats each value
    // as present and takes its size from buffer_length.
    std::memset(b, 0, sizeof b);
    b[0].buffer_type = MYSQL_TYPE_STRING;
    b[0].buffer = note;
    b[0].buffer_length = 1;
    b[1].buffer_type = MYSQL_TYPE_STRING;
    b[1].buffer = orderId.data();
    b[1].buffer_length = orderId.size();
    b[2].buffer_type = MYSQL_TYPE_LONG;
    b[2].buffer = &price;
    // Bound again for each row, because the order id's buffer is a new string each time.
    if (mysql_stmt_bind_param(stmt, b) != 0 || mysql_stmt_execute(stmt) != 0) {
      state.SkipWithError(mysql_stmt_error(stmt));
      break;
    }
  }
  mysql_stmt_close(stmt);
  mysql_close(m);
  state.SetItemsProcessed(state.iterations());
}

// Commits dominate and the disk is shared, so the two sides take turns and the
// ratio is taken of their medians.
constexpr int kRounds = 3;

// Keeps each run's throughput so the ratio can be printed after all ran.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Keeps plain iteration runs and skips aggregates. Rates are keyed by function name alone, so
  // the repeated registrations of one side gather in one list.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      auto it = r.counters.find("items_per_second");
      if (r.run_type == Run::RT_Iteration && it != r.counters.end()) {
        rates[r.run_name.function_name].push_back(it->second.value);
      }
    }
  }
  // Sorts a copy and takes the middle: rates of 900, 1100 and 1000 give index 1, which is 1000. A
  // side with no rates gives 0, and main then prints no ratio.
  double Median(const std::string& name) {
    std::vector<double> v = rates[name];
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
  std::map<std::string, std::vector<double>> rates;
};

}  // namespace

int main(int argc, char** argv) {
  // Done before any thread starts, since the implicit initialisation inside mysql_init is not
  // thread-safe.
  mysql_library_init(0, nullptr, nullptr);
  testing::TestDatabase tdb;
  tdb.Exec(
      "CREATE TABLE bench (id BIGINT AUTO_INCREMENT PRIMARY KEY, orderid VARCHAR(32) NOT NULL, "
      "price INT NOT NULL, note VARCHAR(32))");
  benchDb = &tdb;
  benchmark::Initialize(&argc, argv);
  for (int i = 0; i < kRounds; ++i) {
    // Registered in turn, so the runs go raw, built, raw, built. Wall time is used because the
    // threads mostly wait for the server, which CPU time would not show.
    benchmark::RegisterBenchmark("RawInsert", RawInsert)
        ->Threads(kConns)
        ->UseRealTime()
        ->MinTime(2.0);
    benchmark::RegisterBenchmark("SBInsert", SBInsert)
        ->Threads(kConns)
        ->UseRealTime()
        ->MinTime(2.0);
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double raw = reporter.Median("RawInsert");
  double built = reporter.Median("SBInsert");
  if (raw > 0 && built > 0) {
    std::printf(
        "builder/raw insert throughput (medians of %d rounds): %.3f  (%.0f/s vs %.0f/s, "
        "%d connections, %d threads)\n",
        kRounds, built / raw, built, raw, kConns, kConns);
  }
  benchmark::Shutdown();
  // Drops the global's hold on the pool while the test database still exists.
  db::Obj.store(nullptr);
  return 0;
}
