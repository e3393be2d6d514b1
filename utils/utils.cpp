#include "utils/utils.h"

#include <charconv>
#include <limits>
#include <optional>
#include <random>

#include "platform/crypto/crypto.h"

namespace tillwork::utils {
namespace {

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives -1 for everything outside the alphabet, '=' and line breaks included, so Base64Decode has
// to deal with those itself.
int B64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

template <class T>
std::optional<T> ParseDecimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate as a negative number so the minimum value parses too.
  T v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    // Tests for overflow before multiplying, since signed overflow is undefined. For 64 bits and v
    // = -922337203685477580, the digit 8 gives the bound -922337203685477580 and passes, reaching
    // the minimum exactly; the digit 9 gives -922337203685477579 and is refused.
    if (v < (std::numeric_limits<T>::min() + d) / 10) return std::nullopt;
    v = static_cast<T>(v * 10 - d);
  }
  if (!negative) {
    // The minimum has no positive counterpart, so "9223372036854775808" fails here while the same
    // digits after '-' succeed.
    if (v == std::numeric_limits<T>::min()) return std::nullopt;
    v = static_cast<T>(-v);
  }
  return v;
}

}  // namespace

std::string Md5Sum(std::string_view text) { return crypto::Hex(crypto::Md5(text)); }

std::string Base64Decode(std::string_view text) {
  std::string padded(text);
  // A length of 4k+1 gets no padding, as one character holds only 6 bits; the loop drops it. Once
  // "==" is added the length is a multiple of 4, so the next test cannot match as well.
  if (padded.size() % 4 == 2) padded += "==";
  if (padded.size() % 4 == 3) padded += "=";

  std::string out;
  out.reserve(padded.size() / 4 * 3);
  size_t i = 0;
  const size_t n = padded.size();
  auto skip_newlines = [&] {
    while (i < n && (padded[i] == '\r' || padded[i] == '\n')) ++i;
  };
  // One quantum of four characters at a time; a bad quantum yields nothing.
  while (true) {
    int vals[4] = {0, 0, 0, 0};
    int got = 0;
    bool padding = false;
    while (got < 4) {
      skip_newlines();
      if (i == n) break;
      unsigned char c = static_cast<unsigned char>(padded[i++]);
      int v = B64Value(c);
      if (v >= 0) {
        vals[got++] = v;
        continue;
      }
      // Padding is valid only after two or three characters; any other character outside the
      // alphabet ends decoding here too.
      if (c != '=' || got < 2) return out;
      if (got == 2) {  // "==" expected
        skip_newlines();
        if (i == n || padded[i] != '=') return out;
        ++i;
      }
      padding = true;
      break;
    }
    if (got == 0 && !padding) return out;
    if (got == 1 || (got < 4 && !padding)) return out;
    // Positions not filled stay 0. "QUI=" has the values 16, 20 and 8, which make 0x414200: the
    // bytes 0x41 and 0x42, "AB". The third byte is not written because got is 3.
    uint32_t v = (vals[0] << 18) | (vals[1] << 12) | (vals[2] << 6) | vals[3];
    out += static_cast<char>(v >> 16);
    if (got >= 3) out += static_cast<char>((v >> 8) & 0xFF);
    if (got == 4) out += static_cast<char>(v & 0xFF);
    if (padding) return out;  // nothing may follow padding
  }
}

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One byte left gives two characters and "==", two bytes give three and "=". The missing low
    // bits are zero.
    uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += rest == 2 ? kB64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

long Atoi(std::string_view text) { return Atoi(text, 0); }
long Atoi(std::string_view text, long def) { return ParseDecimal<long>(text).value_or(def); }
int64_t Atoi64(std::string_view text) { return Atoi64(text, 0); }
int64_t Atoi64(std::string_view text, int64_t def) {
  return ParseDecimal<int64_t>(text).value_or(def);
}

std::string Itoa(long v) { return std::to_string(v); }
std::string I64toA(int64_t v) { return std::to_string(v); }
std::string Ui32toA(uint32_t v) { return std::to_string(v); }

std::string UrlEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

int64_t Rand64(int64_t max) {
  // Also keeps the upper bound below from falling under 0, which the distribution does not allow.
  if (max < 1) return 0;
  // One generator per thread, seeded once from the system's random source: no
  // lock, and two calls never repeat a draw because they share a clock reading.
  thread_local std::mt19937_64 gen = [] {
    std::random_device source;
    std::seed_seq seq{source(), source(), source(), source(),
                      source(), source(), source(), source()};
    return std::mt19937_64(seq);
  }();
  return std::uniform_int_distribution<int64_t>(0, max - 1)(gen);
}

std::vector<int> Range(int m, int n) {
  std::vector<int> out;
  if (m >= n) return out;
  // Both ends are converted before subtracting because n - m can overflow int. For m = -2 and n =
  // 1 the unsigned subtraction wraps round to 3.
  out.reserve(static_cast<size_t>(n) - static_cast<size_t>(m));
  for (int i = m; i < n; ++i) out.push_back(i);
  return out;
}

}  // namespace tillwork::utils
