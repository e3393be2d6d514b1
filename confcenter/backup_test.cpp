/*
 * Checks the backup encoding, the file replacement and the cache operations built on them, mostly
 * by a round trip through namespaceCache. Awkward supplies the sample that must survive both on
 * disk and in memory. Tests that touch the disk set up a TempWorkDir first and then use relative
 * names, so their order of declarations matters.
 */
#include "confcenter/backup.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "confcenter/cache.h"
#include "testing/confcenter/work_dir.h"

namespace tillwork::confcenter {
namespace {

using namespace std::string_literals;

// The s literals keep the embedded NUL bytes, which a plain C string would cut off. The last
// namespace has no pairs, to show that its name alone is kept.
Snapshot Awkward() {
  std::string all_bytes;
  for (int b = 0; b < 256; ++b) all_bytes.push_back(static_cast<char>(b));
  return Snapshot{
      {"", {{"", ""}}},
      {"application", {{"empty", ""}, {"lines", "a\nb\r\n\n"}, {"bytes", all_bytes}}},
      {"with\nbreak\0nul"s, {{"k\0ey"s, "v\xff\xfe"}}},
      {"host.yaml", {}},
  };
}

TEST(ConfcenterBackup, DumpAndLoadGiveBackEveryNamespaceKeyAndValue) {
  tillwork::testing::TempWorkDir dir;
  namespaceCache written;
  for (const auto& [ns, pairs] : Awkward()) {
    // Called even when there are no pairs to set, so that the empty namespace exists in the cache.
    auto c = written.mustGetCache(ns);
    for (const auto& [k, v] : pairs) c->set(k, v);
  }
  ASSERT_TRUE(written.dump(".pay_default").has_value());

  // It holds passwords: the owner alone may read it.
  struct stat st {};
  ASSERT_EQ(stat(".pay_default", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  namespaceCache read;
  read.mustGetCache("stale")->set("k", "v");
  ASSERT_TRUE(read.load(".pay_default").has_value());
  // Loading forgets what was cached before.
  EXPECT_EQ(read.snapshot(), Awkward());
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(out.begin(), out.end());
  return out;
}

// Lets writes beyond `bytes` fail with EFBIG (not a signal) until destroyed.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lim = old_;
    // Only the soft limit drops; the hard one stays, so the destructor may raise the soft limit
    // again without privileges.
    lim.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    // The limit goes back before the handler, so the signal is not live again while the low limit
    // still holds.
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

TEST(ConfcenterBackup, DumpReplacesTheFileWholeOrNotAtAll) {
  tillwork::testing::TempWorkDir dir;
  ASSERT_TRUE(WriteWholeFile(".f", std::string(10000, 'x')).has_value());
  // Widened on purpose: finding 0600 after the dump shows that a new file took the place of the
  // old one, whose mode would otherwise have stayed.
  std::filesystem::permissions(".f", std::filesystem::perms(0755));
  namespaceCache caches;
  caches.mustGetCache("a")->set("k", "v");
  ASSERT_TRUE(caches.dump(".f").has_value());
  struct stat st {};
  ASSERT_EQ(stat(".f", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  namespaceCache read;
  ASSERT_TRUE(read.load(".f").has_value());
  EXPECT_EQ(read.snapshot(), (Snapshot{{"a", {{"k", "v"}}}}));
  const std::string whole = *ReadWholeFile(".f");

  // A write that fails half-way (a full disk) leaves the old file and no
  // temporary one behind.
  caches.mustGetCache("a")->set("big", std::string(1 << 20, 'x'));
  base::Status failed;
  {
    // The encoded value alone is 1 MiB, far beyond 4096 bytes, so the write loop is bound to hit
    // the limit. The scope ends before the checks, which then run without it.
    FileSizeLimit limit(4096);
    failed = caches.dump(".f");
  }
  ASSERT_FALSE(failed.has_value());
  // Only the start and end are compared, since the temporary name ends in random characters.
  EXPECT_TRUE(failed.error().Text().starts_with("write .f.tmp-")) << failed.error().Text();
  EXPECT_TRUE(failed.error().Text().ends_with(": File too large")) << failed.error().Text();
  EXPECT_EQ(*ReadWholeFile(".f"), whole);
  EXPECT_EQ(Entries("."), (std::vector<std::string>{".f"}));
}

TEST(ConfcenterBackup, DamagedFilesAreRefused) {
  std::string good = EncodeBackup(Awkward());
  // Proves the undamaged bytes decode, so the refusals below come from the damage.
  ASSERT_EQ(*DecodeBackup(good), Awkward());
  const std::string cases[] = {
      "",                                                   // empty
      "{\"application\":{}}",                               // not ours
      good.substr(0, good.size() - 1),                      // cut short
      good + "x",                                           // trailing bytes
      std::string("TWCB\x01", 5) + std::string(8, '\xff'),  // absurd count
  };
  // The last case claims 2^64-1 namespaces and holds none, so it must fail on the first missing
  // name instead of allocating or looping.
  for (const auto& bytes : cases) {
    auto r = DecodeBackup(bytes);
    ASSERT_FALSE(r.has_value()) << bytes.size();
    EXPECT_EQ(r.error().Text(), "backup file is corrupt");
  }
}

TEST(ConfcenterBackup, LoadReportsTheOpenErrorAndLeavesNothingCached) {
  tillwork::testing::TempWorkDir dir;
  namespaceCache caches;
  caches.mustGetCache("a")->set("k", "v");
  auto st = caches.load(".app_default");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "open .app_default: No such file or directory");
  // Loading drains the caches before it opens the file, so the pair set above is gone although
  // nothing replaced it.
  EXPECT_TRUE(caches.snapshot().empty());
}

TEST(ConfcenterBackup, FileNameIsAppIdAndCluster) {
  Conf c;
  c.AppID = "pay";
  c.Cluster = "default";
  EXPECT_EQ(BackupFileName(c), ".pay_default");
}

}  // namespace
}  // namespace tillwork::confcenter
