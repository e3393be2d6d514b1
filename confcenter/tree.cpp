/*
 * Turns YAML or JSON text into Node trees that can be searched by key. A library parser reads the
 * text first, then a recursive walk (YamlConverter for YAML, FromJson for JSON) copies its result
 * into Node values. Both walks throw TooLarge when a bound is passed, and the parse functions
 * catch it and return an ordinary error. Plain YAML scalars carry no type, so ResolvePlain works
 * one out from their spelling, while JSON values arrive typed.
 */
#include "confcenter/tree.h"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "platform/base/format.h"

namespace tillwork::confcenter {
namespace {

// Documents come from outside: nesting and (through YAML aliases) size are
// bounded so a hostile document cannot exhaust the stack or memory.
constexpr int kMaxDepth = 1000;
// This is 262144. Only the YAML walk counts nodes: an alias can repeat a whole subtree from a few
// bytes of text, which JSON has no means to do.
constexpr size_t kMaxNodes = size_t{1} << 18;

// Thrown from inside the recursion to unwind all its levels at once. It carries no data because
// the catching function knows the limits.
struct TooLarge {};

// Folds only A to Z and ignores the locale, so the bytes of non-ASCII letters must match exactly.
bool AsciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k) {
    char x = a[k], y = b[k];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// False for an empty string, which keeps a lone sign, or an exponent without digits such as 1e,
// from passing as a number.
bool AllOf(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsOctal(char c) { return c >= '0' && c <= '7'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// An integer literal in the given base, with its sign; out of the int64 range
// it becomes Uint (when positive and it fits) or Float.
Node IntegerNode(bool negative, std::string_view digits, int base) {
  std::string text(digits);
  // strtoull leaves errno alone on success, so an ERANGE left by an earlier call must be cleared
  // first.
  errno = 0;
  unsigned long long mag = std::strtoull(text.c_str(), nullptr, base);
  if (errno == ERANGE) {
    double d = std::strtod(text.c_str(), nullptr);
    return Node::Float(negative ? -d : d);
  }
  constexpr auto kMax = static_cast<unsigned long long>(std::numeric_limits<int64_t>::max());
  if (!negative) {
    if (mag <= kMax) return Node::Int(static_cast<int64_t>(mag));
    // Uint has no factory, so kind and value are set by hand. The smallest number that lands here
    // is 9223372036854775808.
    Node n;
    n.kind = Node::Kind::Uint;
    n.u = mag;
    return n;
  }
  // The negative range reaches one further than the positive. For -9223372036854775808, mag is
  // kMax + 1, and 0 - mag wraps in unsigned arithmetic to the bits of the int64 minimum; negating
  // a signed value would overflow.
  if (mag <= kMax + 1) return Node::Int(static_cast<int64_t>(0 - mag));
  return Node::Float(-static_cast<double>(mag));
}

bool IsFloatLiteral(std::string_view s) {
  // [0-9]*(\.[0-9]*)?([eE][-+]?[0-9]+)? with at least one digit before the exponent
  size_t k = 0, digits = 0;
  while (k < s.size() && IsDigit(s[k])) ++k, ++digits;
  if (k < s.size() && s[k] == '.') {
    ++k;
    while (k < s.size() && IsDigit(s[k])) ++k, ++digits;
  }
  // Rejects a lone dot, while 5. and .5 both pass with one digit.
  if (digits == 0) return false;
  if (k < s.size() && (s[k] == 'e' || s[k] == 'E')) {
    ++k;
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
    if (!AllOf(s.substr(k), IsDigit)) return false;
    return true;
  }
  // Leftover characters, as in 1.2.3, mean it is not a number.
  return k == s.size();
}

// The YAML 1.2 core schema for untagged plain scalars.
Node ResolvePlain(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Node{};
  if (s == "true" || s == "True" || s == "TRUE") return Node::Bool(true);
  if (s == "false" || s == "False" || s == "FALSE") return Node::Bool(false);
  std::string_view v = s;
  bool negative = false;
  std::string_view unsigned_part = v;
  if (v[0] == '-' || v[0] == '+') {
    negative = v[0] == '-';
    unsigned_part = v.substr(1);
  }
  // A leading zero does not mean octal: 010 is 10, while 0o10 is 8.
  if (AllOf(unsigned_part, IsDigit)) return IntegerNode(negative, unsigned_part, 10);
  // The prefixes are tested on the whole scalar, sign included, so -0x10 matches neither and ends
  // up as text.
  if (v.size() > 2 && v.starts_with("0o") && AllOf(v.substr(2), IsOctal)) {
    return IntegerNode(false, v.substr(2), 8);
  }
  if (v.size() > 2 && v.starts_with("0x") && AllOf(v.substr(2), IsHex)) {
    return IntegerNode(false, v.substr(2), 16);
  }
  if (unsigned_part == ".inf" || unsigned_part == ".Inf" || unsigned_part == ".INF") {
    return Node::Float(negative ? -HUGE_VAL : HUGE_VAL);
  }
  if (v == ".nan" || v == ".NaN" || v == ".NAN") {
    return Node::Float(std::numeric_limits<double>::quiet_NaN());
  }
  // The spelling is checked first because strtod alone would also accept words such as infinity
  // and ignore trailing text. It reads s, not unsigned_part, to keep the sign.
  if (IsFloatLiteral(unsigned_part)) return Node::Float(std::strtod(s.c_str(), nullptr));
  return Node::Text(s);
}

class YamlConverter {
 public:
  Node Convert(const YAML::Node& in, int depth) {
    // The root is at depth 0, so a node at depth 1001 is refused. An aliased node counts again at
    // each place it is reached.
    if (depth > kMaxDepth || ++count_ > kMaxNodes) throw TooLarge{};
    switch (in.Type()) {
      case YAML::NodeType::Scalar: {
        const std::string& tag = in.Tag();
        // yaml-cpp gives quoted scalars the tag "!", so a quoted "123" stays text while a plain
        // 123 becomes a number.
        if (tag == "!" || tag == "tag:yaml.org,2002:str") return Node::Text(in.Scalar());
        return ResolvePlain(in.Scalar());
      }
      case YAML::NodeType::Sequence: {
        Node out = Node::List();
        for (const auto& item : in) out.list.push_back(Convert(item, depth + 1));
        return out;
      }
      case YAML::NodeType::Map: {
        Node out = Node::Map();
        for (const auto& item : in) {
          // Only scalar keys name anything a record can hold.
          if (!item.first.IsScalar()) continue;
          out.map.insert_or_assign(item.first.Scalar(), Convert(item.second, depth + 1));
        }
        return out;
      }
      default:
        return Node{};
    }
  }

 private:
  // Runs across the whole document, so each parse needs a fresh converter.
  size_t count_ = 0;
};

Node FromJson(const nlohmann::json& in, int depth) {
  if (depth > kMaxDepth) throw TooLarge{};
  switch (in.type()) {
    case nlohmann::json::value_t::boolean:
      return Node::Bool(in.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return Node::Int(in.get<int64_t>());
    // The parser gives non-negative integers this type, so a plain 5 arrives here and is turned
    // into Int, as on the YAML side.
    case nlohmann::json::value_t::number_unsigned: {
      uint64_t u = in.get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return Node::Int(static_cast<int64_t>(u));
      }
      Node n;
      n.kind = Node::Kind::Uint;
      n.u = u;
      return n;
    }
    case nlohmann::json::value_t::number_float:
      return Node::Float(in.get<double>());
    case nlohmann::json::value_t::string:
      return Node::Text(in.get<std::string>());
    case nlohmann::json::value_t::array: {
      Node out = Node::List();
      for (const auto& item : in) out.list.push_back(FromJson(item, depth + 1));
      return out;
    }
    case nlohmann::json::value_t::object: {
      Node out = Node::Map();
      for (const auto& [k, v] : in.items()) out.map.insert_or_assign(k, FromJson(v, depth + 1));
      return out;
    }
    default:
      return Node{};
  }
}

}  // namespace

Node Node::Text(std::string s) {
  Node n;
  n.kind = Kind::Text;
  n.text = std::move(s);
  return n;
}
Node Node::Bool(bool b) {
  Node n;
  n.kind = Kind::Bool;
  n.flag = b;
  return n;
}
Node Node::Int(int64_t v) {
  Node n;
  n.kind = Kind::Int;
  n.i = v;
  return n;
}
Node Node::Float(double v) {
  Node n;
  n.kind = Kind::Float;
  n.f = v;
  return n;
}
Node Node::List() {
  Node n;
  n.kind = Kind::List;
  return n;
}
Node Node::Map() {
  Node n;
  n.kind = Kind::Map;
  return n;
}

// A node of another kind has an empty map and yields null. The result points into this node, so it
// must not outlive it.
const Node* Node::Find(std::string_view key) const {
  if (auto it = map.find(std::string(key)); it != map.end()) return &it->second;
  for (const auto& [k, v] : map) {
    if (AsciiEqualFold(k, key)) return &v;
  }
  return nullptr;
}

std::string_view KindName(Node::Kind kind) {
  switch (kind) {
    case Node::Kind::Null:
      return "null";
    case Node::Kind::Bool:
      return "flag";
    case Node::Kind::Int:
    case Node::Kind::Uint:
    case Node::Kind::Float:
      return "number";
    case Node::Kind::Text:
      return "text";
    case Node::Kind::List:
      return "list";
    case Node::Kind::Map:
      return "map";
  }
  return "unknown";
}

base::Result<Node> ParseYaml(std::string_view content) {
  YAML::Node doc;
  try {
    doc = YAML::Load(std::string(content));
  } catch (const YAML::Exception& e) {
    // The position only: the parser's message may quote the document.
    return base::Fail(
        base::Sprintf("invalid YAML at line %d, column %d", e.mark.line + 1, e.mark.column + 1));
  }
  // A document of comments only is an empty mapping.
  if (doc.IsNull()) return Node::Map();
  // Refuses a list or a single scalar at the top before converting anything.
  if (!doc.IsMap()) return base::Fail("not a YAML mapping");
  try {
    return YamlConverter().Convert(doc, 0);
  } catch (const TooLarge&) {
    return base::Fail(base::Sprintf("YAML nested deeper than %d levels or larger than %d nodes",
                                    kMaxDepth, kMaxNodes));
  } catch (const YAML::Exception& e) {
    // yaml-cpp counts lines and columns from zero, hence the + 1.
    return base::Fail(
        base::Sprintf("invalid YAML at line %d, column %d", e.mark.line + 1, e.mark.column + 1));
  }
}

// Drops the reason for a failure, so the caller cannot tell a broken document from an empty one.
Node ParseYamlTree(std::string_view content) {
  auto parsed = ParseYaml(content);
  return parsed ? std::move(*parsed) : Node::Map();
}

base::Result<Node> ParseJson(std::string_view content) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(content.begin(), content.end());
  } catch (const nlohmann::json::exception& e) {
    size_t byte = 0;
    // Only parse_error carries a position; another exception, such as the one for a number too
    // large for a double, is reported at byte 0.
    if (const auto* pe = dynamic_cast<const nlohmann::json::parse_error*>(&e)) byte = pe->byte;
    return base::Fail(base::Sprintf("invalid JSON at byte %d", byte));
  }
  try {
    return FromJson(doc, 0);
  } catch (const TooLarge&) {
    return base::Fail(base::Sprintf("JSON nested deeper than %d levels", kMaxDepth));
  }
}

base::Result<Node> ParseJsonObject(std::string_view content) {
  auto parsed = ParseJson(content);
  if (!parsed) return parsed;
  if (parsed->kind != Node::Kind::Map) return base::Fail("not a JSON object");
  return parsed;
}

}  // namespace tillwork::confcenter
