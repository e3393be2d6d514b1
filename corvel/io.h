#pragma once

// Byte streams as the framework reads them: a reader interface, the two
// end-of-stream conditions, and helpers to read exactly n bytes.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace corvel {

namespace base = ::tillwork::base;

// The stream ended before any byte of what was asked ("EOF").
const base::Error& ErrEOF();
// The stream ended in the middle of what was asked ("unexpected EOF").
const base::Error& ErrUnexpectedEOF();

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes; at least one unless it fails. ErrEOF at the
  // end of the stream.
  [[nodiscard]] virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;
};

// Fills buf completely: ErrEOF when the stream ends before the first byte,
// ErrUnexpectedEOF when it ends after some; other failures unchanged.
[[nodiscard]] base::Status ReadFull(Reader& r, std::span<uint8_t> buf);

// Reads a connection through a buffer so that small reads do not each cost a
// system call.
class BufferedReader final : public Reader {
 public:
  explicit BufferedReader(Reader& src, size_t size = 16 << 10);
  [[nodiscard]] base::Result<size_t> Read(std::span<uint8_t> buf) override;
  // Bytes read from the source and not yet taken.
  std::string_view Buffered() const { return std::string_view(buf_).substr(begin_, end_ - begin_); }

 private:
  Reader& src_;
  std::string buf_;
  size_t begin_ = 0, end_ = 0;
};

// Reads from bytes held in memory.
class BytesReader final : public Reader {
 public:
  explicit BytesReader(std::string_view data) : data_(data) {}
  [[nodiscard]] base::Result<size_t> Read(std::span<uint8_t> buf) override;
  size_t Remaining() const { return data_.size(); }

 private:
  std::string_view data_;
};

}  // namespace corvel
