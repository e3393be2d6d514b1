#include "internal/payments/toolbox.h"

#include <openssl/crypto.h>

#include <chrono>
#include <limits>
#include <pugixml.hpp>
#include <set>

#include "configs/configs.h"
#include "logs/logs.h"
#include "platform/base/format.h"
#include "platform/httpclient/client.h"
#include "platform/json/json.h"

namespace tillwork::payments {
namespace {

// Tests the byte range itself, so signs, blanks and letters fail, as does an empty text.
// DigitsValue subtracts '0' without looking, so this must pass first, or the text must be empty.
bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Digits to a value no greater than limit; false on overflow.
bool DigitsValue(std::string_view digits, uint64_t limit, uint64_t& out) {
  // v is within limit before each step, and the limits used here fit 32 bits, so v * 10 + 9 cannot
  // wrap. An empty text leaves 0, which gives an amount without a point its zero cents.
  uint64_t v = 0;
  for (char c : digits) {
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > limit) return false;
  }
  out = v;
  return true;
}

constexpr uint64_t kMaxFen = std::numeric_limits<uint32_t>::max();

bool holds(std::string_view text, std::string_view part) {
  return !part.empty() && text.find(part) != std::string_view::npos;
}

// Whether cutting the text again inside this value could make a field the
// scheme guards.
bool recuts(std::string_view value, const SignScheme& scheme) {
  if (!scheme.recut_fields) return holds(value, scheme.pair_sep);
  if (!holds(value, scheme.pair_sep)) return false;
  for (std::string_view name : *scheme.recut_fields) {
    std::string boundary;
    boundary.append(scheme.pair_sep).append(name).append(scheme.value_sep);
    if (holds(value, boundary)) return true;
  }
  return false;
}

}  // namespace

// Works on integers throughout, so nothing is rounded: "6.5" splits into 6 and 5, the 5 becomes
// 50, and the result is 650.
base::Result<uint32_t> YuanToFen(std::string_view yuan) {
  const auto dot = yuan.find('.');
  const std::string_view whole = yuan.substr(0, dot);
  // frac is empty both without a point and with nothing after it, and just the second is refused,
  // hence the test of dot below. A second point stays in frac and fails AllDigits.
  const std::string_view frac =
      dot == std::string_view::npos ? std::string_view() : yuan.substr(dot + 1);
  if (!AllDigits(whole) || (dot != std::string_view::npos && !AllDigits(frac)) || frac.size() > 2) {
    return base::Fail(base::Sprintf("amount %q is not yuan with at most two decimals", yuan));
  }
  uint64_t units = 0;
  uint64_t cents = 0;
  if (!DigitsValue(whole, kMaxFen / 100, units) || !DigitsValue(frac, 99, cents)) {
    return base::Fail(base::Sprintf("amount %q out of range", yuan));
  }
  // A single decimal counts tenths: "6.5" must give 50 cents, while "6.05" already gives 5.
  if (frac.size() == 1) cents *= 10;
  const uint64_t fen = units * 100 + cents;
  // The bound on units alone is not enough: 42949672 * 100 + 99 is 4294967299, four above the
  // limit, so the 64-bit sum is checked before it is narrowed.
  if (fen > kMaxFen) return base::Fail(base::Sprintf("amount %q out of range", yuan));
  return static_cast<uint32_t>(fen);
}

base::Result<uint32_t> ParseFen(std::string_view fen) {
  if (!AllDigits(fen)) return base::Fail(base::Sprintf("amount %q is not whole fen", fen));
  uint64_t v = 0;
  if (!DigitsValue(fen, kMaxFen, v))
    return base::Fail(base::Sprintf("amount %q out of range", fen));
  return static_cast<uint32_t>(v);
}

// The padding matters: 605 fen must read "6.05", not "6.5".
std::string FenToYuan(uint32_t fen) { return base::Sprintf("%d.%02d", fen / 100, fen % 100); }

const base::Error& ErrUnconfirmed() {
  static const base::Error err = base::Error::Sentinel("the provider did not confirm the callback");
  return err;
}

base::Status FitsUnit(uint32_t fen, uint32_t unit_fen, std::string_view unit_name) {
  // A unit of 0 means no restriction, and testing it first also avoids a division by zero.
  if (unit_fen == 0 || fen % unit_fen == 0) return {};
  return base::Fail(base::Sprintf("price %d fen is not a whole number of %s", fen, unit_name));
}

base::Result<std::string> SignText(const SignFields& fields, const SignScheme& scheme) {
  std::vector<const std::pair<std::string, std::string>*> parts;
  parts.reserve(fields.size());
  for (const auto& f : fields) {
    if (f.second.empty() && !scheme.keep_empty) continue;
    if (scheme.refuse_ambiguous && (holds(f.first, scheme.pair_sep) ||
                                    holds(f.first, scheme.value_sep) || recuts(f.second, scheme))) {
      return base::Fail(base::Sprintf("ambiguous sign text: field %q holds a separator", f.first));
    }
    parts.push_back(&f);
  }
  if (scheme.sorted) {
    std::stable_sort(parts.begin(), parts.end(),
                     [](const auto* a, const auto* b) { return a->first < b->first; });
  }
  std::string text;
  for (const auto* p : parts) {
    if (!text.empty()) text += scheme.pair_sep;
    text += p->first;
    text += scheme.value_sep;
    text += p->second;
  }
  return text;
}

// An empty expected signature fails even against an empty received one. The lengths are compared
// first because CRYPTO_memcmp reads the same number of bytes from both.
base::Status CheckSign(std::string_view label, std::string_view expected,
                       std::string_view received) {
  if (!expected.empty() && expected.size() == received.size() &&
      CRYPTO_memcmp(expected.data(), received.data(), expected.size()) == 0) {
    return {};
  }
  logs::Waringf("%s sign mismatch, received: %s", label, received);
  return base::Fail("sign mismatch");
}

bool KeysPresent(std::initializer_list<NamedKey> keys) {
  for (const auto& k : keys) {
    if (k.value.empty()) {
      // Names the key but leaves its value out, and stops at the first empty one.
      logs::Errorf("instance we chat error:%s", std::string(k.name) + " is empty");
      return false;
    }
  }
  return true;
}

base::Result<Params> SingleValues(const http::Values& values) {
  Params out;
  for (const auto& [k, v] : values) {
    // emplace keeps the earlier entry and reports the clash, so neither of two values is silently
    // chosen.
    if (!out.emplace(k, v).second) {
      return base::Fail(base::Sprintf("duplicated field %q", k));
    }
  }
  return out;
}

// A caller cannot tell a refused callback from one without fields, except by the log line.
Params CallbackFields(const http::Values& values, std::string_view label) {
  auto params = SingleValues(values);
  if (!params) {
    logs::Waringf("%s callback refused: %s", label, params.error().Text());
    return {};
  }
  return std::move(*params);
}

base::Status UniqueNames(const std::vector<std::pair<std::string, std::string>>& fields) {
  // The views point into fields, which outlives the set, so no name is copied.
  std::set<std::string_view> seen;
  for (const auto& f : fields) {
    if (!seen.insert(f.first).second)
      return base::Fail(base::Sprintf("duplicated field %q", f.first));
  }
  return {};
}

namespace {

// Walks the whole tree and stops at the first repeat. Scalars pass.
base::Status UniqueMembers(const json::Value& v) {
  if (v.kind() == json::Value::Kind::Array) {
    for (const auto& item : v.Items()) {
      if (auto st = UniqueMembers(item); !st) return st;
    }
  } else if (v.kind() == json::Value::Kind::Object) {
    // Each object gets its own set, so {"a":1,"b":{"a":2}} passes.
    std::set<std::string_view> seen;
    for (const auto& [k, member] : v.Members()) {
      if (!seen.insert(k).second) return base::Fail(base::Sprintf("duplicated field %q", k));
      if (auto st = UniqueMembers(member); !st) return st;
    }
  }
  return {};
}

}  // namespace

base::Status UniqueJsonKeys(std::string_view body) {
  auto doc = json::Value::Parse(body);
  if (!doc) return std::unexpected(doc.error());
  return UniqueMembers(*doc);
}

// An absent key and a present but empty value look the same to the caller.
std::string Get(const Params& params, const std::string& key) {
  auto it = params.find(key);
  return it == params.end() ? std::string() : it->second;
}

std::string CallbackAddress(std::string_view word, std::string_view app_id) {
  std::string domain;
  // Without a loaded configuration the domain stays empty and the address starts at "/callback/".
  if (auto cfg = configs::Config.load(); cfg && cfg->Pay) domain = cfg->Pay->NotifyDomain;
  return domain + "/callback/" + std::string(word) + "/" + std::string(app_id);
}

// Goes over the input once, so the ampersands it inserts are not escaped again.
std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

httpclient::Client& ProviderClient() {
  // Built on the first call and shared from then on. Initialisation of a local static is
  // thread-safe.
  static httpclient::Client client(httpclient::Options{.timeout = std::chrono::seconds(10)});
  return client;
}

namespace {

// Copies an element and what lies below it; false when it goes deeper than
// depth_left allows.
bool CopyXml(const pugi::xml_node& from, size_t depth_left, XmlNode& to) {
  // depth_left counts this element too, so the recursion ends at the limit however deep the
  // document goes.
  if (depth_left == 0) return false;
  to.name = from.name();
  for (pugi::xml_node n = from.first_child(); n; n = n.next_sibling()) {
    if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) {
      // Pieces around a child are joined: <a>1<b/>2</a> gives "12".
      to.text += n.value();
    } else if (n.type() == pugi::node_element) {
      // The child is filled in place. The reference stays valid because the recursion adds to the
      // child's own list, not to this one.
      to.children.emplace_back();
      if (!CopyXml(n, depth_left - 1, to.children.back())) return false;
    }
  }
  return true;
}

}  // namespace

// Looks at direct children alone. The pointer is good while this node lives and its children are
// unchanged.
const XmlNode* XmlNode::Child(std::string_view child_name) const {
  for (const XmlNode& c : children) {
    if (c.name == child_name) return &c;
  }
  return nullptr;
}

base::Result<XmlNode> ReadXml(std::string_view body, const XmlLimits& limits) {
  // Checked before parsing, so an oversized body costs no parse.
  if (body.size() > limits.max_bytes) {
    return base::Fail(base::Sprintf("XML syntax error: document of %d bytes exceeds %d",
                                    body.size(), limits.max_bytes));
  }
  pugi::xml_document doc;
  // Texts are kept as sent, blanks included: senders sign them so.
  pugi::xml_parse_result r =
      doc.load_buffer(body.data(), body.size(), pugi::parse_default | pugi::parse_ws_pcdata);
  if (!r) return base::Fail(std::string("XML syntax error: ") + r.description());
  pugi::xml_node root = doc.document_element();
  if (!root) return base::Fail("XML syntax error: no root element");
  // The tree owns its strings, since doc and its nodes go away on return. A copy cut short by the
  // depth limit is dropped.
  XmlNode out;
  if (!CopyXml(root, limits.max_depth, out)) {
    return base::Fail(
        base::Sprintf("XML syntax error: nested deeper than %d levels", limits.max_depth));
  }
  return out;
}

}  // namespace tillwork::payments
