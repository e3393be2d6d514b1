/*
 * Turns a Snapshot into one flat byte string and back, and moves such strings to and from disk.
 * The encoding is built from two pieces, a fixed-width number and a length-prefixed text, which
 * Reader takes off in the same order, so a change on one side needs its twin on the other. The
 * file functions know nothing of this format and report a failure as the operation, the path and
 * the errno text.
 */
#include "confcenter/backup.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>

#include "platform/base/format.h"

namespace tillwork::confcenter {
namespace {

constexpr std::string_view kMagic{"TWCB\x01", 5};

// Shifting instead of copying memory keeps the byte order independent of the host: 258 (0x0102)
// becomes 02 01 and six zero bytes.
void PutU64(std::string& out, uint64_t v) {
  for (int k = 0; k < 8; ++k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xff));
}
void PutText(std::string& out, std::string_view s) {
  PutU64(out, s.size());
  out.append(s);
}

// Takes values off the front of a view, so in_ is what is still unread and the bytes must outlive
// the reader. After a false return the position may lie past a length whose text was missing, so
// callers stop at the first one.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  bool U64(uint64_t& v) {
    if (in_.size() < 8) return false;
    v = 0;
    // Without the unsigned cast a byte such as 0xff could widen as a negative number and set the
    // higher bits too.
    for (int k = 0; k < 8; ++k) v |= uint64_t{static_cast<unsigned char>(in_[k])} << (8 * k);
    in_.remove_prefix(8);
    return true;
  }
  bool Text(std::string& s) {
    uint64_t n = 0;
    // The length is compared with what remains after it, without any addition that could overflow,
    // so even 2^64-1 is refused before the copy.
    if (!U64(n) || n > in_.size()) return false;
    s.assign(in_.substr(0, n));
    in_.remove_prefix(n);
    return true;
  }
  bool Done() const { return in_.empty(); }

 private:
  std::string_view in_;
};

std::string ErrnoText() { return std::strerror(errno); }

}  // namespace

// Map order makes equal snapshots give equal bytes. One namespace "a" with k=v takes 5 + 8 + 9 + 8
// + 9 + 9 = 48 bytes.
std::string EncodeBackup(const Snapshot& snapshot) {
  std::string out(kMagic);
  PutU64(out, snapshot.size());
  for (const auto& [ns, pairs] : snapshot) {
    PutText(out, ns);
    PutU64(out, pairs.size());
    for (const auto& [k, v] : pairs) {
      PutText(out, k);
      PutText(out, v);
    }
  }
  return out;
}

base::Result<Snapshot> DecodeBackup(std::string_view bytes) {
  const auto corrupt = [] { return base::Fail("backup file is corrupt"); };
  if (!bytes.starts_with(kMagic)) return corrupt();
  Reader r(bytes.substr(kMagic.size()));
  Snapshot out;
  uint64_t namespaces = 0;
  if (!r.U64(namespaces)) return corrupt();
  // Counts are not trusted for allocation: each entry is read, or the file is refused.
  for (uint64_t n = 0; n < namespaces; ++n) {
    std::string ns;
    uint64_t pairs = 0;
    if (!r.Text(ns) || !r.U64(pairs)) return corrupt();
    // Made before its pairs are read, so a namespace without pairs survives the round trip.
    auto& kv = out[ns];
    for (uint64_t p = 0; p < pairs; ++p) {
      std::string k, v;
      if (!r.Text(k) || !r.Text(v)) return corrupt();
      kv.insert_or_assign(std::move(k), std::move(v));
    }
  }
  if (!r.Done()) return corrupt();
  return out;
}

std::string BackupFileName(const Conf& conf) {
  return base::Sprintf(".%s_%s", conf.AppID, conf.Cluster);
}

base::Status WriteWholeFile(const std::string& path, std::string_view bytes) {
  // A temporary file in the same folder, renamed over the old one once it is
  // whole on disk: a crash or a full disk leaves the old file as it was.
  std::filesystem::path target(path);
  std::string tmp = (target.parent_path() / (target.filename().string() + ".tmp-XXXXXX")).string();
  // The call writes the chosen name into tmp, so later messages, the rename and the clean-up all
  // use the real file.
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return base::Fail(base::Sprintf("create %s: %s", tmp, ErrnoText()));
  const auto fail = [&](std::string_view op) {
    // Read first, because close and unlink may overwrite errno.
    std::string why = ErrnoText();
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return base::Fail(base::Sprintf("%s %s: %s", op, tmp, why));
  };
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    // A write may take only part of the bytes; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  // Must come before the rename, or a crash could leave the final name on data that never reached
  // the disk.
  if (::fsync(fd) != 0) return fail("sync");
  int closing = fd;
  // Cleared before closing so that fail does not close the same number again, which another thread
  // may have been given meanwhile.
  fd = -1;
  if (::close(closing) != 0) return fail("close");
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename");
  // The rename itself reaches the disk with the folder.
  std::string dir = target.parent_path().empty() ? "." : target.parent_path().string();
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

base::Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Sprintf("open %s: %s", path, ErrnoText()));
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // Zero means end of file, so an empty file gives an empty string and no error.
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string why = ErrnoText();
      ::close(fd);
      return base::Fail(base::Sprintf("read %s: %s", path, why));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace tillwork::confcenter
