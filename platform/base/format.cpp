/*
 * Renders values as text by printf-style verbs. SprintfArgs reads each conversion into a FmtSpec
 * and calls the operand's fn, which leads back to the renderers here for texts, numbers, flags and
 * pointers. They append to the caller's string, mostly by way of Pad or PadNumber, and fall to
 * BadVerb when the verb does not fit the value. One index walks the operands from left to right,
 * star widths and precisions included. Mistakes in a format show up inside the result as %! texts,
 * so a bad call still yields output.
 */
#include "platform/base/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace tillwork::base::fmtdetail {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";
// Widths and precisions beyond this are refused.
constexpr int64_t kMaxStar = 1000000;

// Gives %!d(string=abc) for a text under %d. Signed recognises this form by its leading %! and
// puts a minus sign after the '=', so the two must change together.
void BadVerb(std::string& out, const FmtSpec& fs, std::string_view type, std::string_view value) {
  out += "%!";
  out += fs.verb;
  out += '(';
  out += type;
  out += '=';
  out += value;
  out += ')';
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
size_t Utf8Len(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  // The top bits of the first byte give the length: 0xE2 >> 4 is 0xE, so three bytes. A
  // continuation byte in first place, or 0xF8 and above, gives 0.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  }
  if (n == 2 && c < 0xC2) return 0;  // overlong
  return n;
}

std::string Quote(std::string_view s) {
  std::string q = "\"";
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = Utf8Len(s, i);
      // Only the one bad byte is escaped, and the scan resumes at the next, so valid characters
      // after it survive.
      if (n == 0) {
        q += "\\x";
        q += kHex[c >> 4];
        q += kHex[c & 15];
        ++i;
      } else {
        q.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"':
        q += "\\\"";
        break;
      case '\\':
        q += "\\\\";
        break;
      case '\a':
        q += "\\a";
        break;
      case '\b':
        q += "\\b";
        break;
      case '\f':
        q += "\\f";
        break;
      case '\n':
        q += "\\n";
        break;
      case '\r':
        q += "\\r";
        break;
      case '\t':
        q += "\\t";
        break;
      case '\v':
        q += "\\v";
        break;
      default:
        // Control characters without a short escape, and DEL, become two hex digits: 0x01 gives
        // \x01.
        if (c < 0x20 || c == 0x7F) {
          q += "\\x";
          q += kHex[c >> 4];
          q += kHex[c & 15];
        } else {
          q += static_cast<char>(c);
        }
    }
    ++i;
  }
  q += '"';
  return q;
}

// snprintf of one conversion; the length it needs.
int PrintFloat(char* buf, size_t size, char verb, int prec, double v) {
  switch (verb) {
    case 'f':
    case 'F':
      return std::snprintf(buf, size, "%.*f", prec, v);
    case 'e':
      return std::snprintf(buf, size, "%.*e", prec, v);
    case 'E':
      return std::snprintf(buf, size, "%.*E", prec, v);
    case 'g':
      return std::snprintf(buf, size, "%.*g", prec, v);
    // Only 'G' is left here, since Float lets no other verb through.
    default:
      return std::snprintf(buf, size, "%.*G", prec, v);
  }
}

void PadNumber(std::string& out, std::string_view num, const FmtSpec& fs) {
  // Zeros go between sign and digits: -7 at width 4 becomes -007. With '-' set the zero flag is
  // ignored and Pad fills with blanks on the right.
  if (fs.zero && !fs.minus && fs.width > 0 && static_cast<int>(num.size()) < fs.width) {
    size_t sign = (!num.empty() && (num[0] == '-' || num[0] == '+' || num[0] == ' ')) ? 1 : 0;
    out.append(num.substr(0, sign));
    out.append(fs.width - num.size(), '0');
    out.append(num.substr(sign));
    return;
  }
  Pad(out, num, fs);
}

}  // namespace

void Pad(std::string& out, std::string_view rendered, const FmtSpec& fs) {
  // Width counts characters, not bytes.
  int chars = 0;
  // Continuation bytes are skipped, so a two-byte letter such as é adds one.
  for (char c : rendered) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  int fill = fs.width > chars ? fs.width - chars : 0;
  if (!fs.minus) out.append(fill, fs.zero ? '0' : ' ');
  out.append(rendered);
  if (fs.minus) out.append(fill, ' ');
}

void Text(std::string& out, std::string_view s, const FmtSpec& fs, std::string_view type) {
  switch (fs.verb) {
    case 'v':
      // %#v quotes the text as a literal; plain %v is the same as %s.
      if (fs.sharp) return Pad(out, Quote(s), fs);
      [[fallthrough]];
    case 's': {
      std::string_view t = s;
      if (fs.prec >= 0) {
        // Precision counts characters.
        size_t i = 0;
        int n = 0;
        while (i < t.size() && n < fs.prec) {
          size_t len = Utf8Len(t, i);
          // An invalid byte counts as one character, so the loop moves on whatever the bytes are.
          i += len ? len : 1;
          ++n;
        }
        t = t.substr(0, i);
      }
      return Pad(out, t, fs);
    }
    case 'q':
      return Pad(out, Quote(s), fs);
    case 'x':
    case 'X': {
      const char* digits = fs.verb == 'x' ? kHex : kHexUpper;
      std::string h;
      for (unsigned char c : s) {
        h += digits[c >> 4];
        h += digits[c & 15];
      }
      return Pad(out, h, fs);
    }
    default:
      BadVerb(out, fs, type, s);
  }
}

void Unsigned(std::string& out, uint64_t v, const FmtSpec& fs, std::string_view type) {
  // Room for 64 binary digits, the longest case, plus a sign in front.
  char buf[72];
  int base = 10;
  bool upper = false;
  switch (fs.verb) {
    case 'v':
    case 'd':
      break;
    case 'x':
      base = 16;
      break;
    case 'X':
      base = 16;
      upper = true;
      break;
    case 'o':
      base = 8;
      break;
    case 'b':
      base = 2;
      break;
    case 'c': {
      std::string s;
      if (v < 0x80) s += static_cast<char>(v);
      return Pad(out, s, fs);
    }
    default: {
      auto r = std::to_chars(buf, buf + sizeof buf, v);
      return BadVerb(out, fs, type, std::string_view(buf, r.ptr - buf));
    }
  }
  // Digits start at buf + 1 so that a sign can be put before them without moving anything.
  auto r = std::to_chars(buf + 1, buf + sizeof buf, v, base);
  char* begin = buf + 1;
  if (upper) {
    for (char* p = begin; p != r.ptr; ++p) *p = static_cast<char>(std::toupper(*p));
  }
  // Plus wins over space. Under %v plus asks for field names in records, so it must not add a sign
  // to the numbers inside them.
  if (fs.plus && fs.verb != 'v') {
    *--begin = '+';
  } else if (fs.space) {
    *--begin = ' ';
  }
  std::string num(begin, r.ptr);
  if (fs.sharp && base == 16) num.insert(0, upper ? "0X" : "0x");
  PadNumber(out, num, fs);
}

// Negative values are rendered as their magnitude by Unsigned, then given the minus sign. Width is
// cleared for the inner call so that padding happens once, with the sign counted.
void Signed(std::string& out, int64_t v, const FmtSpec& fs, std::string_view type) {
  if (v >= 0) return Unsigned(out, static_cast<uint64_t>(v), fs, type);
  std::string tmp;
  FmtSpec inner = fs;
  inner.width = -1;
  inner.plus = inner.space = false;
  // Subtracting as unsigned is defined even for the smallest int64_t, whose magnitude 2^63 does
  // not fit the signed type.
  Unsigned(tmp, static_cast<uint64_t>(0) - static_cast<uint64_t>(v), inner, type);
  if (tmp.starts_with("%!")) {
    // Bad verb: show the value with its sign.
    out += tmp.substr(0, tmp.find('=') + 1) + "-" + tmp.substr(tmp.find('=') + 1);
    return;
  }
  PadNumber(out, "-" + tmp, fs);
}

void Float(std::string& out, double v, int bits, const FmtSpec& fs) {
  std::string num;
  char verb = fs.verb == 'v' ? 'g' : fs.verb;
  // NaN and infinities go first, because the code below looks for an exponent that their text
  // lacks.
  if (std::isnan(v)) {
    num = "NaN";
  } else if (std::isinf(v)) {
    num = v > 0 ? "+Inf" : "-Inf";
  } else if ((verb == 'g' || verb == 'G') && fs.prec < 0) {
    // Shortest text that reads back the same; exponent form when the decimal
    // exponent is below -4 or at least 6, as %g.
    char buf[64];
    // A float must be converted as a float: 0.1f widened to double would show its extra digits
    // instead of 0.1.
    auto r = bits == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v),
                                        std::chars_format::scientific)
                        : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, r.ptr - buf);
    size_t e = sci.find('e');
    int exp = 0;
    // from_chars accepts a minus sign but not a plus, so a '+' is stepped over.
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp);
    bool neg = sci[0] == '-';
    std::string digits;
    // Keeps the bare digits: -1.25e+01 leaves "125" with exp 1 and neg set.
    for (char c : sci.substr(0, e)) {
      if (c >= '0' && c <= '9') digits += c;
    }
    if (exp < -4 || exp >= 6) {
      std::string m(1, digits[0]);
      if (digits.size() > 1) m += "." + digits.substr(1);
      char eb[16];
      std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
      num = (neg ? "-" : "") + m + eb;
    } else if (exp < 0) {
      // 0.00025 has digits "25" and exp -4, so three zeros follow the point.
      num = std::string(neg ? "-" : "") + "0." + std::string(-exp - 1, '0') + digits;
    } else {
      // The first exp + 1 digits stand before the point: "125" with exp 1 gives 12.5. Too few
      // digits are filled with zeros, so "1" with exp 2 gives 100.
      std::string ip = digits.substr(0, std::min<size_t>(digits.size(), exp + 1));
      if (static_cast<int>(ip.size()) < exp + 1) ip.append(exp + 1 - ip.size(), '0');
      std::string fp = digits.size() > static_cast<size_t>(exp + 1) ? digits.substr(exp + 1) : "";
      num = (neg ? "-" : "") + ip + (fp.empty() ? "" : "." + fp);
    }
    if (verb == 'G') {
      for (char& c : num) c = static_cast<char>(std::toupper(c));
    }
  } else if (verb == 'f' || verb == 'F' || verb == 'e' || verb == 'E' || verb == 'g' ||
             verb == 'G') {
    int prec = fs.prec < 0 ? 6 : fs.prec;
    // Sized by a first pass: %.300f of 1e300 is over 600 characters.
    int n = PrintFloat(nullptr, 0, verb, prec, v);
    if (n < 0) n = 0;
    // snprintf also writes a terminating null, so the string is one longer until the last resize
    // drops it.
    num.resize(static_cast<size_t>(n) + 1);
    PrintFloat(num.data(), num.size(), verb, prec, v);
    num.resize(static_cast<size_t>(n));
  } else {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", v);
    BadVerb(out, fs, bits == 32 ? "float32" : "float64", buf);
    return;
  }
  if (fs.plus && fs.verb != 'v' && num[0] != '-' && num[0] != '+') num.insert(0, "+");
  PadNumber(out, num, fs);
}

void Bool(std::string& out, bool v, const FmtSpec& fs) {
  if (fs.verb == 'v' || fs.verb == 't') return Pad(out, v ? "true" : "false", fs);
  BadVerb(out, fs, "bool", v ? "true" : "false");
}

// The verb plays no part here: an absent value is <nil> under %d as well as %v.
void Nil(std::string& out, const FmtSpec& fs) { Pad(out, "<nil>", fs); }

void Pointer(std::string& out, const void* p, const FmtSpec& fs) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
  Pad(out, buf, fs);
}

// Each Arg points at the caller's value, so the operands must stay alive until this returns.
std::string SprintfArgs(std::string_view format, std::span<const Arg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t argi = 0;
  size_t i = 0;
  while (i < format.size()) {
    size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    FmtSpec fs;
    // Flags may come in any order and repeat. A leading 0 is taken here, so %04d means zero fill
    // and width 4.
    for (; i < format.size(); ++i) {
      char c = format[i];
      if (c == '+')
        fs.plus = true;
      else if (c == '-')
        fs.minus = true;
      else if (c == '#')
        fs.sharp = true;
      else if (c == '0')
        fs.zero = true;
      else if (c == ' ')
        fs.space = true;
      else
        break;
    }
    // A '*' takes the number from the next operand, which must be an integer.
    auto star = [&](int& dst) {
      ++i;
      // The limits keep the value within int and make negating a width harmless.
      if (argi < args.size() && args[argi].integer && *args[argi].integer >= -kMaxStar &&
          *args[argi].integer <= kMaxStar) {
        dst = static_cast<int>(*args[argi++].integer);
        return true;
      }
      // An unfit operand is still used up, so the verb gets the one after it: %*d with "x" and 42
      // prints 42 after the BADWIDTH text.
      if (argi < args.size()) ++argi;
      return false;
    };
    auto number = [&](int& dst) {
      int n = 0;
      bool any = false;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        // Past the limit, digits are read but dropped, so n stays at or below 10000009 and cannot
        // overflow.
        if (n <= kMaxStar) n = n * 10 + (format[i] - '0');
        ++i;
        any = true;
      }
      // Without digits the preset stands: -1 for a width, 0 for a precision.
      if (any) dst = n;
    };
    if (i < format.size() && format[i] == '*') {
      if (!star(fs.width)) {
        out += "%!(BADWIDTH)";
        fs.width = -1;
      } else if (fs.width < 0) {
        // A negative width pads on the right.
        fs.width = -fs.width;
        fs.minus = true;
        fs.zero = false;
      }
    } else {
      number(fs.width);
    }
    if (i < format.size() && format[i] == '.') {
      ++i;
      // A point alone means precision 0, so %.f prints no decimals.
      fs.prec = 0;
      if (i < format.size() && format[i] == '*') {
        if (!star(fs.prec)) {
          out += "%!(BADPREC)";
          fs.prec = -1;
        } else if (fs.prec < 0) {
          fs.prec = -1;  // as if none was given
        }
      } else {
        number(fs.prec);
      }
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    fs.verb = format[i++];
    // A percent sign takes no operand for itself.
    if (fs.verb == '%') {
      out += '%';
      continue;
    }
    if (argi >= args.size()) {
      out += "%!";
      out += fs.verb;
      out += "(MISSING)";
      continue;
    }
    const Arg& a = args[argi++];
    a.fn(out, a.p, fs);
  }
  // Operands left over are listed in default form: "x" with 5 gives x%!(EXTRA 5).
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      args[k].fn(out, args[k].p, FmtSpec{});
    }
    out += ')';
  }
  return out;
}

std::string SprintArgs(std::span<const Arg> args) {
  std::string out;
  for (size_t k = 0; k < args.size(); ++k) {
    // A text on either side suppresses the blank: "code:" and 5 give code:5, while 5 and 6 give "5
    // 6".
    if (k > 0 && !args[k].is_text && !args[k - 1].is_text) out += ' ';
    args[k].fn(out, args[k].p, FmtSpec{});
  }
  return out;
}

std::string SprintlnArgs(std::span<const Arg> args) {
  std::string out;
  for (size_t k = 0; k < args.size(); ++k) {
    if (k > 0) out += ' ';
    args[k].fn(out, args[k].p, FmtSpec{});
  }
  out += '\n';
  return out;
}

}  // namespace tillwork::base::fmtdetail
