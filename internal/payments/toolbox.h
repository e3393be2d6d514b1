#pragma once

// What every channel uses to read and check a callback, one piece of code each.
//
// Amounts (integer fen across the code)
//   base::Result<uint32_t> YuanToFen(std::string_view yuan)
//       Exact: "648" -> 64800, "6.5" and "6.50" -> 650, "0.01" -> 1. Refuses what
//       is not plain non-negative decimal text with at most two places ("-6",
//       "1e3", " 6", "6.", ".5", "6.999", "") and what exceeds a 32-bit price.
//   base::Result<uint32_t> ParseFen(std::string_view fen)
//       Plain decimal digits of fen, refused the same way.
//   std::string FenToYuan(uint32_t fen)
//       "6.50", "0.01", "648.00": the two-place form.
//   base::Status FitsUnit(uint32_t fen, uint32_t unit_fen, std::string_view unit_name)
//       For a peer that takes whole units (100: whole yuan, 10: coins): refuses a
//       price that is not a whole number of them ("price %d fen is not a whole
//       number of <unit_name>"). Called first in Unify, before the peer is asked.
//
// Sign texts
//   struct SignScheme { pair_sep = "&", value_sep = "=", sorted = true,
//                       keep_empty = false, refuse_ambiguous = true,
//                       recut_fields = unset }
//   base::Result<std::string> SignText(const SignFields& fields, const SignScheme& scheme)
//       name<value_sep>value joined by pair_sep, sorted by name or in the given
//       order, empty values kept or dropped. A name holding either separator
//       makes the text ambiguous: the result is an error ("ambiguous sign text:
//       field %q holds a separator") and the check must fail. Which values do:
//         recut_fields unset: any value holding the pair separator;
//         recut_fields = names: a value holding pair_sep + one of the names +
//           value_sep, where cutting the text again could make or move a field
//           the channel reads (a fixed-order text: a price cut out of a
//           description);
//         recut_fields = kValuesAreText: none. In a sorted text of distinct
//           names a cut elsewhere can only add a name the notice lacks, or
//           fold a field into the value before it: a check that needs every
//           field it reads, each plain, is not misled.
//       refuse_ambiguous = false only for what we sign and send (the peer's own
//       form; the amount check guards the rest).
//   base::Status CheckSign(std::string_view label, std::string_view expected,
//                          std::string_view received)
//       Exact comparison (case included, in constant time). On a mismatch logs
//       "<label> sign mismatch, received: <received>" and returns "sign mismatch";
//       the expected value never reaches a log.
//
// Keys
//   bool KeysPresent(std::initializer_list<NamedKey> keys)
//       For a constructor: false, and the constructor failure line
//       "instance we chat error:%s" naming the first empty key, when any key is
//       empty. The constructor then returns no instance.
//
// Callback fields
//   base::Result<Params> SingleValues(const http::Values& values)
//       Each name once; a name that comes twice is refused ("duplicated field %q").
//   Params CallbackFields(const http::Values& values, std::string_view label)
//       SingleValues for a signed callback: a doubled field gives an empty map
//       (no signature, so the check fails) and the line "<label> callback
//       refused: duplicated field ...".
//   base::Status UniqueNames(const std::vector<std::pair<std::string, std::string>>& fields)
//       The same check for XML elements or any list of named fields.
//   base::Status UniqueJsonKeys(std::string_view body)
//       Refuses a JSON text where any object carries a key twice.
//   std::string Get(const Params& params, const std::string& key)
//       The value of key; empty when absent.
//
// XML
//   base::Result<XmlNode> ReadXml(std::string_view body, const XmlLimits& limits = {})
//       The root element as a tree of elements, each with the character data
//       (text and CDATA, blanks kept) directly under it. A body over
//       limits.max_bytes (1 MiB), nested deeper than limits.max_depth (32
//       levels, the root being 1), not well-formed or without a root is an
//       error ("XML syntax error: ..."), before anything reads a field.
//
// Addresses and escaping
//   std::string CallbackAddress(std::string_view word, std::string_view app_id)
//       NotifyDomain + "/callback/" + word + "/" + app_id.
//   std::string HtmlEscape(std::string_view text)
//
// HTTP
//   httpclient::Client& ProviderClient()
//       The one client of provider calls: connections reused, certificates
//       verified, 10 s per call unless the request sets its own time-out.

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/http/context.h"

namespace tillwork::httpclient {
class Client;
}

namespace tillwork::payments {

using Params = std::map<std::string, std::string>;

[[nodiscard]] base::Result<uint32_t> YuanToFen(std::string_view yuan);
[[nodiscard]] base::Result<uint32_t> ParseFen(std::string_view fen);
std::string FenToYuan(uint32_t fen);
[[nodiscard]] base::Status FitsUnit(uint32_t fen, uint32_t unit_fen, std::string_view unit_name);

using SignFields = std::vector<std::pair<std::string, std::string>>;

struct SignScheme {
  std::string_view pair_sep = "&";
  std::string_view value_sep = "=";
  bool sorted = true;       // by name; else in the order given
  bool keep_empty = false;  // empty values take part
  // Checks refuse an ambiguous text; an order we sign for a peer keeps the
  // peer's form and may turn this off.
  bool refuse_ambiguous = true;
  // The names a value may not bring in after the pair separator; unset: a
  // value may not hold the pair separator at all.
  std::optional<std::span<const std::string_view>> recut_fields = std::nullopt;
};

// recut_fields for a text whose values are plain text.
inline constexpr std::span<const std::string_view> kValuesAreText{};

[[nodiscard]] base::Result<std::string> SignText(const SignFields& fields,
                                                 const SignScheme& scheme = {});
[[nodiscard]] base::Status CheckSign(std::string_view label, std::string_view expected,
                                     std::string_view received);

struct NamedKey {
  std::string_view name;
  std::string_view value;
};
bool KeysPresent(std::initializer_list<NamedKey> keys);

[[nodiscard]] base::Result<Params> SingleValues(const http::Values& values);
Params CallbackFields(const http::Values& values, std::string_view label);
[[nodiscard]] base::Status UniqueNames(
    const std::vector<std::pair<std::string, std::string>>& fields);
[[nodiscard]] base::Status UniqueJsonKeys(std::string_view body);

std::string Get(const Params& params, const std::string& key);

struct XmlLimits {
  size_t max_bytes = 1 << 20;
  size_t max_depth = 32;
};

struct XmlNode {
  std::string name;
  std::string text;
  std::vector<XmlNode> children;

  // The first child of that name; nullptr when there is none.
  const XmlNode* Child(std::string_view child_name) const;
};

[[nodiscard]] base::Result<XmlNode> ReadXml(std::string_view body, const XmlLimits& limits = {});

std::string CallbackAddress(std::string_view word, std::string_view app_id);
std::string HtmlEscape(std::string_view text);

httpclient::Client& ProviderClient();

}  // namespace tillwork::payments
