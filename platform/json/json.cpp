/*
 * Parses JSON text into a tree of Values, writes such trees back, and converts single values to
 * C++ types. Parsing feeds nlohmann's events to a builder that keeps open containers on a stack;
 * numbers stay text in the tree, so large or precise ones are not rounded. Writing walks the tree
 * recursively, which the depth limit of parsing bounds for parsed input. The decoders have a
 * strict mode, where the kind must match and null leaves the target alone, and a lenient mode that
 * also converts between some kinds.
 */
#include "platform/json/json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "platform/base/format.h"

namespace tillwork::json {

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::Bool;
  v.bool_ = b;
  return v;
}

// The literal is not checked here and is later written as it stands, so the caller must pass valid
// JSON number text.
Value Value::Number(std::string literal) {
  Value v;
  v.kind_ = Kind::Number;
  v.text_ = std::move(literal);
  return v;
}

// NaN and infinities come back as a null value, so the result is not always of kind Number.
Value Value::Number(double d) { return detail::FloatValue(d, 64); }
Value Value::Number(int64_t i) { return Number(std::to_string(i)); }
Value Value::Number(uint64_t u) { return Number(std::to_string(u)); }

Value Value::String(std::string s) {
  Value v;
  v.kind_ = Kind::String;
  v.text_ = std::move(s);
  return v;
}

Value Value::Array(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::Array;
  v.items_ = std::move(items);
  return v;
}

Value Value::Object(std::vector<std::pair<std::string, Value>> members) {
  Value v;
  v.kind_ = Kind::Object;
  v.members_ = std::move(members);
  return v;
}

// Text that does not start with a number gives 0, as strtod does, so check the kind first.
double Value::AsDouble() const { return std::strtod(text_.c_str(), nullptr); }

// Searches from the back so that the last duplicate wins: {"a":1,"a":2} gives 2. A value that is
// not an object has no members and yields null. The pointer refers into this value and lasts only
// while its members are unchanged.
const Value* Value::Find(std::string_view key) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

std::string_view Value::KindName() const {
  switch (kind_) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "bool";
    case Kind::Number:
      return "number";
    case Kind::String:
      return "string";
    case Kind::Array:
      return "array";
    case Kind::Object:
      return "object";
  }
  return "value";
}

std::string Value::String() const { return Serialize(*this); }

namespace {

// Builds the tree from parser events, keeping number literals.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Filled once the outermost value is complete; after a failed parse it must not be used.
  Value root;
  std::string error;

  bool null() override { return Put(Value::Null()); }
  bool boolean(bool b) override { return Put(Value::Bool(b)); }
  bool number_integer(number_integer_t v) override { return Put(Value::Number(std::to_string(v))); }
  bool number_unsigned(number_unsigned_t v) override {
    return Put(Value::Number(std::to_string(v)));
  }
  // Keeps the source text, so 1.10 stays 1.10. Integers beyond 64 bits also arrive here, because
  // the parser falls back to floating point for them, and so keep all their digits.
  bool number_float(number_float_t, const string_t& s) override { return Put(Value::Number(s)); }
  bool string(string_t& s) override { return Put(Value::String(std::move(s))); }
  // JSON text has no binary values; this event exists for the parser's binary formats.
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    if (!Deeper()) return false;
    stack_.push_back(Frame{Value::Object(), {}});
    return true;
  }
  bool key(string_t& k) override {
    // Held until the value is complete. A nested object has a frame of its own, so its keys cannot
    // overwrite this one.
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override {
    if (!Deeper()) return false;
    stack_.push_back(Frame{Value::Array(), {}});
    return true;
  }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t pos, const std::string&,
                   const nlohmann::detail::exception& e) override {
    std::string what = e.what();
    // nlohmann puts the useful part of its message after the first " - "; a message without one is
    // reported as a plain syntax error.
    size_t dash = what.find(" - ");
    error = base::Sprintf(
        "invalid JSON at offset %d: %s", pos,
        dash == std::string::npos ? std::string("syntax error") : what.substr(dash + 3));
    return false;
  }

 private:
  struct Frame {
    Value value;
    std::string key;
  };
  // The containers still open, innermost last. A container joins its parent only when it closes.
  std::vector<Frame> stack_;

  bool Deeper() {
    // Checked before pushing, so at most kMaxDepth containers are open at once. This also limits
    // the recursion of Write and of the tree's destructor.
    if (stack_.size() < kMaxDepth) return true;
    error = base::Sprintf("invalid JSON: nested deeper than %d levels", kMaxDepth);
    return false;
  }
  // Places a finished value: as the root when nothing is open, else under the pending key of an
  // object or at the end of an array. Duplicate keys are kept side by side, in source order.
  bool Put(Value v) {
    if (stack_.empty()) {
      root = std::move(v);
    } else if (stack_.back().value.kind() == Value::Kind::Object) {
      stack_.back().value.Members().emplace_back(std::move(stack_.back().key), std::move(v));
    } else {
      stack_.back().value.Items().push_back(std::move(v));
    }
    return true;
  }
  bool Close() {
    // The value must be moved out before the pop destroys its frame; after the pop, Put sees the
    // parent on top, or an empty stack for the root.
    Value v = std::move(stack_.back().value);
    stack_.pop_back();
    return Put(std::move(v));
  }
};

void Escape(std::string& out, std::string_view s, bool escape_html) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
    // Unsigned, so that bytes from 0x80 up are not negative and mistaken for control characters
    // below.
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        // Inside the switch, continue moves on to the next byte of the loop and skips the code
        // below.
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    bool html = escape_html && (c == '<' || c == '>' || c == '&');
    if (c < 0x20 || html) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      continue;
    }
    // U+2028 and U+2029 break script contexts.
    if (escape_html && c == 0xE2 && i + 2 < s.size() &&
        static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      // Both characters take three bytes in UTF-8; two are skipped here and the loop's own step
      // skips the third.
      i += 2;
      continue;
    }
    // Other bytes pass through unchanged, so UTF-8 text stays readable in the output.
    out += static_cast<char>(c);
  }
  out += '"';
}

void Write(std::string& out, const Value& v, bool escape_html) {
  switch (v.kind()) {
    case Value::Kind::Null:
      out += "null";
      break;
    case Value::Kind::Bool:
      out += v.AsBool() ? "true" : "false";
      break;
    case Value::Kind::Number:
      // The stored literal goes out untouched, so a number that was kept as text loses no digits.
      out += v.Text();
      break;
    case Value::Kind::String:
      Escape(out, v.Text(), escape_html);
      break;
    case Value::Kind::Array: {
      out += '[';
      bool first = true;
      for (const Value& e : v.Items()) {
        if (!first) out += ',';
        first = false;
        Write(out, e, escape_html);
      }
      out += ']';
      break;
    }
    case Value::Kind::Object: {
      out += '{';
      bool first = true;
      // Members are written in stored order with duplicates included, although Find sees only the
      // last of them.
      for (const auto& [k, e] : v.Members()) {
        if (!first) out += ',';
        first = false;
        Escape(out, k, escape_html);
        out += ':';
        Write(out, e, escape_html);
      }
      out += '}';
      break;
    }
  }
}

// A numeric text: optional sign, digits, optional fraction and exponent.
bool ParseNumber(std::string_view s, double& out) {
  if (s.empty()) return false;
  const char* end = s.data() + s.size();
  // from_chars does not accept a leading '+', so it is stepped over. Reading must end exactly at
  // the end of the text, which refuses "12x", and a value out of double's range fails as well.
  auto r = std::from_chars(s.data() + (s[0] == '+'), end, out);
  return r.ec == std::errc() && r.ptr == end;
}

// Judges the spelling and not the value: 1.0 and 1e3 both count as having a fraction.
bool HasFraction(std::string_view s) { return s.find_first_of(".eE") != std::string_view::npos; }

}  // namespace

base::Result<Value> Value::Parse(std::string_view text) {
  // Tested first, so an oversized text costs no parsing.
  if (text.size() > kMaxSize) {
    return base::Fail(base::Sprintf("invalid JSON: longer than %d bytes", kMaxSize));
  }
  TreeBuilder builder;
  // The last two arguments demand that the whole input is one JSON value and that comments are
  // errors.
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                      nlohmann::json::input_format_t::json, true, false);
  if (!ok) return base::Fail(builder.error.empty() ? "invalid JSON" : builder.error);
  // The explicit move is needed because a member of a local object is not moved by itself on
  // return.
  return std::move(builder.root);
}

std::string Serialize(const Value& v, bool escape_html) {
  std::string out;
  Write(out, v, escape_html);
  return out;
}

namespace detail {

base::Error TypeError(const Value& v, std::string_view target) {
  return base::Error(base::Sprintf("json: cannot decode %s into %s", v.KindName(), target));
}

bool KeyEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

Value FloatValue(double v, int bits) {
  // JSON has no spelling for these, so they become null.
  if (std::isnan(v) || std::isinf(v)) return Value::Null();
  double abs = std::fabs(v);
  // Plain notation is used from 1e-6 up to but not including 1e21: 1e20 is written with all its
  // zeros, 1e21 as 1e+21. Zero is excluded because it is below the lower bound yet needs no
  // exponent.
  bool exp = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  char buf[64];
  auto fmt = exp ? std::chars_format::scientific : std::chars_format::fixed;
  // to_chars gives the shortest text that reads back as the same value. Narrowing to float first
  // lets a 32-bit 0.1 print as 0.1 and not with the extra digits it has as a double.
  auto r = bits == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), fmt)
                      : std::to_chars(buf, buf + sizeof buf, v, fmt);
  std::string s(buf, r.ptr);
  if (exp) {
    // e-07 → e-7
    size_t e = s.find('e');
    // to_chars writes at least two exponent digits. In "1e-07" the exponent part is four
    // characters long with a zero after the sign, and dropping that leaves "1e-7"; "1e+21" has no
    // such zero and stays.
    if (e != std::string::npos && e + 3 < s.size() + 1 && s[e + 2] == '0' && s.size() - e == 4) {
      s.erase(e + 2, 1);
    }
  }
  return Value::Number(std::move(s));
}

// Null leaves the target unchanged in strict mode but empties it in lenient mode, where a number
// also yields its literal text.
base::Status DecodeText(const Value& v, std::string& out, Mode mode) {
  switch (v.kind()) {
    case Value::Kind::String:
      out = v.Text();
      return {};
    case Value::Kind::Null:
      if (mode == Mode::Lenient) out.clear();
      return {};
    case Value::Kind::Number:
      if (mode == Mode::Lenient) {
        out = v.Text();
        return {};
      }
      break;
    default:
      break;
  }
  if (mode == Mode::Lenient) return base::Fail("not number or string");
  return base::Fail(TypeError(v, "string"));
}

// Both modes behave alike: null keeps the target's value and any other kind but bool is an error.
base::Status DecodeBool(const Value& v, bool& out, Mode) {
  if (v.IsNull()) return {};
  if (v.kind() != Value::Kind::Bool) return base::Fail(TypeError(v, "bool"));
  out = v.AsBool();
  return {};
}

namespace {

// The numeric value a lenient integer target takes, or an error.
base::Status LenientNumber(const Value& v, double& d, bool& fraction, std::string_view& digits) {
  // Reports the value twice: as a double for truncating, and as text so whole numbers can be read
  // exactly. The text may point into v, so it must not outlive v.
  fraction = false;
  switch (v.kind()) {
    case Value::Kind::Null:
      d = 0;
      digits = "0";
      return {};
    case Value::Kind::Bool:
      d = v.AsBool() ? 1 : 0;
      digits = v.AsBool() ? "1" : "0";
      return {};
    case Value::Kind::Number:
    case Value::Kind::String:
      // An empty string counts as 0 here, like null.
      if (v.kind() == Value::Kind::String && v.Text().empty()) {
        d = 0;
        digits = "0";
        return {};
      }
      if (!ParseNumber(v.Text(), d)) return base::Fail("not number or string");
      fraction = HasFraction(v.Text());
      digits = v.Text();
      return {};
    default:
      return base::Fail("not number or string");
  }
}

}  // namespace

namespace {

// An integer of type I within [min, max] from a number (strict) or a number,
// numeric text, flag or null (lenient; a decimal point truncates).
template <class I>
base::Status DecodeInteger(const Value& v, I& out, I min, I max, Mode mode) {
  if (mode == Mode::Strict) {
    if (v.IsNull()) return {};
    // The spelling decides, so 1.0 and 1e3 are refused even though their values are whole.
    if (v.kind() != Value::Kind::Number || HasFraction(v.Text())) {
      return base::Fail(TypeError(v, "integer"));
    }
    I x = 0;
    const std::string& t = v.Text();
    auto r = std::from_chars(t.data(), t.data() + t.size(), x);
    // A minus sign for an unsigned type stops from_chars at once, so -1 gets the overflow error
    // too. The target is written only after every check has passed.
    if (r.ec != std::errc() || r.ptr != t.data() + t.size() || x < min || x > max) {
      return base::Fail(base::Sprintf("json: number %s overflows the integer", t));
    }
    out = x;
    return {};
  }
  double d = 0;
  bool fraction = false;
  std::string_view digits;
  auto st = LenientNumber(v, d, fraction, digits);
  if (!st) return st;
  if (fraction) {
    // Drops the fraction towards zero: "3.9" gives 3 and "-3.9" gives -3.
    d = std::trunc(d);
    // The bounds as doubles; max + 1 is exact where max itself may round up.
    const double lo = static_cast<double>(min);
    // For a max of 127 this is (63 + 1) * 2 = 128, so 127 passes and 128 fails. For the largest
    // int64_t it is exactly 2^63, and refusing values from there on keeps the cast below defined.
    const double hi = static_cast<double>(max / 2 + 1) * 2;
    if (d < lo || d >= hi) return base::Fail("exceed range");
    out = static_cast<I>(d);
    return {};
  }
  I x = 0;
  // Whole numbers are read from the text and not from the double, which cannot tell
  // 9007199254740993 from its neighbour.
  std::string_view t = digits;
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  auto r = std::from_chars(t.data(), t.data() + t.size(), x);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size() || x < min || x > max) {
    return base::Fail("exceed range");
  }
  out = x;
  return {};
}

}  // namespace

base::Status DecodeSigned(const Value& v, int64_t& out, int64_t min, int64_t max, Mode mode) {
  return DecodeInteger<int64_t>(v, out, min, max, mode);
}

base::Status DecodeUnsigned(const Value& v, uint64_t& out, uint64_t max, Mode mode) {
  // The lower bound is 0, so negative input fails in both modes, except that a lenient fraction
  // such as -0.5 truncates to 0 first.
  return DecodeInteger<uint64_t>(v, out, 0, max, mode);
}

base::Status DecodeFloat(const Value& v, double& out, Mode mode) {
  if (mode == Mode::Strict) {
    // Strict null keeps the target's value, while lenient null below sets it to 0.
    if (v.IsNull()) return {};
    if (v.kind() != Value::Kind::Number) return base::Fail(TypeError(v, "float"));
    out = v.AsDouble();
    return {};
  }
  switch (v.kind()) {
    case Value::Kind::Null:
      out = 0;
      return {};
    case Value::Kind::Bool:
      out = v.AsBool() ? 1 : 0;
      return {};
    case Value::Kind::Number:
    case Value::Kind::String: {
      double d = 0;
      // Empty text is an error here, since ParseNumber needs at least one digit; the integer
      // decoder accepts it as 0.
      if (!ParseNumber(v.Text(), d)) return base::Fail("not number or string");
      out = d;
      return {};
    }
    default:
      return base::Fail("not number or string");
  }
}

}  // namespace detail
}  // namespace tillwork::json
