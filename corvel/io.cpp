/*
 * Builds exact and buffered reads on sources that may return fewer bytes than asked. ReadFull
 * loops over any Reader and alone turns an end met part-way into ErrUnexpectedEOF. The two error
 * functions return process-wide sentinels, which callers match with Is.
 */
#include "corvel/io.h"

#include <algorithm>
#include <cstring>

namespace corvel {

const base::Error& ErrEOF() {
  static const base::Error e = base::Error::Sentinel("EOF");
  return e;
}

const base::Error& ErrUnexpectedEOF() {
  static const base::Error e = base::Error::Sentinel("unexpected EOF");
  return e;
}

base::Status ReadFull(Reader& r, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = r.Read(buf.subspan(got));
    if (!n) {
      // At got 0 the plain ErrEOF passes through, so a caller can tell a close between items from
      // a cut.
      if (n.error().Is(ErrEOF()) && got > 0) return base::Fail(ErrUnexpectedEOF());
      return base::Fail(n.error());
    }
    got += *n;
  }
  return {};
}

BufferedReader::BufferedReader(Reader& src, size_t size) : src_(src), buf_(size, '\0') {}

base::Result<size_t> BufferedReader::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return 0;
  if (begin_ == end_) {
    // A large read goes straight to the source.
    if (buf.size() >= buf_.size()) return src_.Read(buf);
    // Refilling happens only once the buffer is used up, so overwriting it from the start loses
    // nothing.
    auto n = src_.Read(std::span(reinterpret_cast<uint8_t*>(buf_.data()), buf_.size()));
    if (!n) return n;
    begin_ = 0;
    end_ = *n;
  }
  size_t n = std::min(buf.size(), end_ - begin_);
  std::memcpy(buf.data(), buf_.data() + begin_, n);
  begin_ += n;
  return n;
}

base::Result<size_t> BytesReader::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return 0;
  if (data_.empty()) return base::Fail(ErrEOF());
  size_t n = std::min(buf.size(), data_.size());
  std::memcpy(buf.data(), data_.data(), n);
  data_.remove_prefix(n);
  return n;
}

}  // namespace corvel
