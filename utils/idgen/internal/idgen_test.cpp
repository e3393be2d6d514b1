/*
 * Drives the generator to chosen counts with Reset() and checks the IDs, the renewals and the log
 * entries that follow. Renewals run on detached threads, so the tests wait for their log entry
 * before looking at the effects. The entry is written after the renewal has returned, which makes
 * it the signal that the counter and the block have changed.
 */
#include "utils/idgen/internal/idgen.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "platform/base/stdlog.h"

namespace tillwork::idgen::internal {
namespace {

using ::testing::ElementsAre;

// The distance between two renewal steps. A block has 128 of them; 103 * kStep is the first past
// 80 %.
constexpr uint64_t kStep = uint64_t{1} << 33;

// Keeps the entries and lets a test wait for them.
class RecordingLogger : public Logger {
 public:
  // Returns a copy of the entries once n have arrived. After ten seconds it returns what is there,
  // so a missing entry shows up as a failed expectation and not as a hanging test.
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return entries_.size() >= n; });
    return entries_;
  }

 protected:
  void WriteInfo(std::string_view e) override { add("INFO " + std::string(e)); }
  void WriteWarn(std::string_view e) override { add("WARN " + std::string(e)); }

 private:
  void add(std::string e) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(e));
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> entries_;
};

// The members are initialised in this order, and gen needs log. A counting renewal holds a plain
// pointer to the fixture, so a test that starts one has to wait for its log entry before the
// fixture goes away.
struct Fixture {
  std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();
  std::shared_ptr<IDGen> gen = NewIDGen("t", log);
  std::atomic<int> renewals{0};

  // A renewal that counts its runs and moves to block h24 + runs.
  void CountingRenew(uint64_t h24) {
    gen->SetRenewIfAbsent([this, h24] {
      // The count goes up before the shift, so with h24 = 7 the first run moves to block 8 and the
      // second to block 9.
      gen->Reset((h24 + ++renewals) << kLowBits);
      return base::Status{};
    });
  }
};

TEST(IDGen, CountsFromOneInBlockZeroBeforeAnyLoad) {
  Fixture f;
  EXPECT_EQ(f.gen->Next().value(), 1u);
  EXPECT_EQ(f.gen->Next().value(), 2u);
  // Block 1 starts at 2^40 = 1099511627776. Reset() sets the last issued ID, so the next one is
  // one higher.
  f.gen->Reset(uint64_t{1} << kLowBits);
  EXPECT_EQ(f.gen->Next().value(), 1099511627777u);
  EXPECT_EQ(f.gen->Next().value(), 1099511627778u);
  EXPECT_EQ(f.gen->N(), 1099511627778u);
}

TEST(IDGen, VerifyH24) {
  struct Case {
    uint8_t section;
    uint64_t h24;
    std::string error;  // empty: valid
  };
  // Each limit is tried on both sides: 24 bits for the block without a section, 20 bits with one,
  // and zero refused in both cases.
  const Case cases[] = {
      {0, 0, "the h24 should not be 0. tag: t"},
      {0, 1, ""},
      {0, 0xFFFFFF, ""},
      {0, 0x1000000, "the h24 should not exceed 0xFFFFFF. tag: t"},
      {3, 0, "the h24 should not be 0. tag: t"},
      {3, 0xFFFFF, ""},
      {3, 0x100000, "the h20 should not exceed 0x0FFFFF. tag: t"},
  };
  for (const Case& tc : cases) {
    Fixture f;
    f.gen->SetSection(tc.section);
    auto st = f.gen->VerifyH24(tc.h24);
    if (tc.error.empty()) {
      EXPECT_TRUE(st.has_value()) << tc.h24;
    } else {
      ASSERT_FALSE(st.has_value()) << tc.h24;
      EXPECT_EQ(st.error().Text(), tc.error);
    }
  }
}

TEST(IDGen, ResetKeepsTheSectionInTheTopBits) {
  Fixture f;
  // Without a section all 64 bits are stored as given; once section 3 is set, the top four bits of
  // the same argument are replaced.
  f.gen->Reset(~uint64_t{0});
  EXPECT_EQ(f.gen->N(), ~uint64_t{0});
  f.gen->SetSection(3);
  f.gen->Reset(~uint64_t{0});
  EXPECT_EQ(f.gen->N(), (uint64_t{3} << 60) | ((uint64_t{1} << 60) - 1));
  // The largest 20-bit block fills bits 40 to 59 and must not spill into the section above it.
  f.gen->Reset(uint64_t{0xFFFFF} << kLowBits);
  EXPECT_EQ(f.gen->Next().value(), (uint64_t{3} << 60) | (uint64_t{0xFFFFF} << kLowBits) | 1);
}

TEST(IDGen, RenewsOnlyAtTheStepsPastEightyPercent) {
  Fixture f;
  f.CountingRenew(7);
  const uint64_t block = uint64_t{7} << kLowBits;
  // IDs with these counts start no renewal.
  const uint64_t quiet[] = {
      0xCCCCCCCCCB,     // the next count reaches 80 % but its low 33 bits are not zero
      102 * kStep,      // a step below 80 %
      103 * kStep + 1,  // just past a step
  };
  for (uint64_t count : quiet) {
    // Next() adds one before it tests, so the counter is set to one below the count under test.
    f.gen->Reset(block | (count - 1));
    ASSERT_TRUE(f.gen->Next().has_value()) << count;
  }
  f.gen->Reset(block | (103 * kStep - 1));
  EXPECT_EQ(f.gen->Next().value(), block | (103 * kStep));
  // Waiting here comes before reading renewals and drawing again; otherwise the next ID could
  // still come from block 7.
  EXPECT_THAT(f.log->WaitFor(1), ElementsAre("INFO <idgen> renew succeeded. tag: t"));
  EXPECT_EQ(f.renewals.load(), 1);
  // Every ID after the renewal comes from the new block.
  EXPECT_EQ(f.gen->Next().value(), (uint64_t{8} << kLowBits) | 1);

  // The last step of the block still renews.
  f.gen->Reset(block | (122 * kStep - 1));
  // Step 122 lies at about 95.3 %, just below the 96 % limit, so the ID is still issued.
  ASSERT_TRUE(f.gen->Next().has_value());
  EXPECT_EQ(f.log->WaitFor(2).size(), 2u);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // no stray renewal
  EXPECT_EQ(f.renewals.load(), 2);
}

TEST(IDGen, RenewalFailuresAreLoggedNeverFatal) {
  {
    Fixture f;  // a load never happened: no renewal is set
    // Step 103 of block 0 triggers the renewal thread although no renewal was installed; the ID
    // itself is still delivered.
    f.gen->Reset(103 * kStep - 1);
    ASSERT_TRUE(f.gen->Next().has_value());
    EXPECT_THAT(f.log->WaitFor(1),
                ElementsAre("WARN <idgen> panic, renew failed. tag: t, reason: bad_function_call"));
    // Called directly, RenewNow() lets the exception reach its caller; only the background path
    // turns it into a log entry.
    EXPECT_THROW((void)f.gen->RenewNow(), std::bad_function_call);
  }
  {
    Fixture f;
    f.gen->SetRenewIfAbsent([] { return base::Status(base::Fail("redis down")); });
    f.gen->SetRenewIfAbsent([] { return base::Status{}; });  // the first one stays
    f.gen->Reset(110 * kStep - 1);
    ASSERT_TRUE(f.gen->Next().has_value());
    EXPECT_THAT(f.log->WaitFor(1),
                ElementsAre("WARN <idgen> renew failed. tag: t, reason: redis down"));
  }
  {
    Fixture f;
    // A thrown error takes the "panic" wording, whereas a returned one is logged as a plain
    // failure.
    f.gen->SetRenewIfAbsent([]() -> base::Status { throw std::runtime_error("boom"); });
    f.gen->Reset(110 * kStep - 1);
    ASSERT_TRUE(f.gen->Next().has_value());
    EXPECT_THAT(f.log->WaitFor(1),
                ElementsAre("WARN <idgen> panic, renew failed. tag: t, reason: boom"));
  }
}

TEST(IDGen, ExhaustedBlockFailsUntilANewOne) {
  Fixture f;
  const uint64_t block = uint64_t{9} << kLowBits;
  // Next() first yields kExhaustedAt - 1, the last count allowed; the one after reaches the limit
  // and fails.
  f.gen->Reset(block | (kExhaustedAt - 2));
  EXPECT_EQ(f.gen->Next().value(), block | (kExhaustedAt - 1));
  for (int i = 0; i < 3; ++i) {
    auto r = f.gen->Next();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrLowBitsExhausted()));
    EXPECT_EQ(r.error().Text(), "<idgen> the low 40 bits are about to run out");
  }
  // Failed calls count too: three of them take the counter from kExhaustedAt - 1 to kExhaustedAt +
  // 2. Only a Reset() to another block ends the failures.
  EXPECT_EQ(f.gen->N(), block | (kExhaustedAt + 2));  // stays advanced
  f.gen->Reset(uint64_t{10} << kLowBits);
  EXPECT_EQ(f.gen->Next().value(), (uint64_t{10} << kLowBits) | 1);
}

TEST(IDGen, ConcurrentNextGivesDistinctIds) {
  Fixture f;
  f.CountingRenew(100);
  // Start near a renewal step so a renewal replaces N while threads draw.
  f.gen->Reset((uint64_t{100} << kLowBits) | (103 * kStep - 5000));
  // The 40000 draws start 5000 below step 103, so the 5000th hits it and starts one renewal. The
  // remaining 35000 come nowhere near step 104.
  constexpr int kThreads = 8, kEach = 5000;
  std::vector<std::vector<uint64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread appends only to its own vector, and the outer one already has its full size,
      // so no lock is needed. A failed draw would throw from value().
      for (int i = 0; i < kEach; ++i) got[t].push_back(f.gen->Next().value());
    });
  }
  for (auto& t : threads) t.join();
  std::vector<uint64_t> all;
  for (auto& g : got) all.insert(all.end(), g.begin(), g.end());
  std::sort(all.begin(), all.end());
  // After sorting, equal IDs would be neighbours. IDs from blocks 100 and 101 differ in their high
  // bits, so the switch between them cannot produce a duplicate.
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_EQ(all.size(), size_t{kThreads * kEach});
  // The renewal thread may outlast the drawing threads and still uses the fixture, so the test
  // waits for its entry before leaving.
  f.log->WaitFor(1);
}

TEST(IDGen, DefaultLoggerWritesTheDiagnosticLog) {
  std::vector<std::string> entries;
  base::stdlog::SetSink([&](std::string_view e) { entries.emplace_back(e); });
  auto gen = NewIDGen("d");
  gen->GetLogger().Info("a", 1, "b");
  gen->GetLogger().Warn("w");
  // The sink refers to the local vector and has to be taken out before that vector is destroyed.
  base::stdlog::SetSink({});
  ASSERT_EQ(entries.size(), 2u);
  // The first 20 characters are the date and time prefix. Logger strips its own line feed, so the
  // one expected here is added by the log.
  EXPECT_EQ(entries[0].substr(20), "a 1 b\n");
  EXPECT_EQ(entries[1].substr(20), "w\n");
}

TEST(IDGen, OptionsApplyInOrder) {
  // Both options set the same field, so the final value 2 shows that the later one ran last.
  auto gen = NewIDGen("o", nullptr,
                      {[](IDGen& g) { g.SetSection(1); }, [](IDGen& g) { g.SetSection(2); }});
  EXPECT_EQ(gen->Section(), 2);
  EXPECT_EQ(gen->Tag(), "o");
}

}  // namespace
}  // namespace tillwork::idgen::internal
