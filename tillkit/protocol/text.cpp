/*
 * Renders protobuf messages as one line of readable text, and a VerifyOrder as a JSON body. String
 * walks a message by reflection: AppendMessage lists the set fields, AppendValue prints one value
 * and calls AppendMessage again for a nested message, and AppendUnknown adds the fields the schema
 * does not know. All of them append to one shared string, and the length it had when a message
 * began tells whether a space is due. Map entries are sorted, so equal maps print alike.
 */
#include "tillkit/protocol/text.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/unknown_field_set.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>
#include <vector>

namespace protocol {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using google::protobuf::UnknownField;
using google::protobuf::UnknownFieldSet;

void AppendHex(std::string& out, unsigned v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += kDigits[(v >> 4) & 0xf];
  out += kDigits[v & 0xf];
}

// Length of the valid UTF-8 sequence starting at s[i], or 0.
size_t Utf8Length(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t cp;
  // The lead byte gives the length and the first bits. 0xc0 and 0xc1 could only start overlong
  // two-byte forms and are refused here, which is why the range check below has no case for n ==
  // 2.
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    n = 2, cp = b0 & 0x1f;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    n = 3, cp = b0 & 0x0f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    n = 4, cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xc0) != 0x80) return 0;
    // Each following byte adds six bits: e2 82 ac starts with 0x2, goes to 0x82 and ends as
    // 0x20ac, the euro sign.
    cp = (cp << 6) | (b & 0x3f);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not text.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
      (cp >= 0xd800 && cp <= 0xdfff)) {
    return 0;
  }
  return n;
}

// A quoted text: quotes, backslashes and control characters escaped, valid UTF-8
// kept as it is, other bytes as \xHH.
void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // An invalid sequence falls through to the switch, which escapes just this one byte. Reading
      // goes on at the next byte, so e2 followed by "A" prints as \xe2A.
      if (size_t n = Utf8Length(s, i); n > 0) {
        out.append(s.substr(i, n));
        i += n;
        continue;
      }
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          out += "\\x";
          AppendHex(out, c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

template <class T>
void AppendNumber(std::string& out, T v) {
  // 32 characters hold the longest results, 20 for a 64-bit integer and 24 for a double, so ec
  // needs no check. Floating-point values take the shortest form that reads back the same; a float
  // stays a float here, so 0.1f prints as 0.1.
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// Declared ahead because AppendValue and AppendMessage call each other for nested messages.
void AppendMessage(std::string& out, const Message& m);

void Separate(std::string& out, size_t start) {
  // start is the length of out when the message began. Nothing added since then means this is the
  // first field, so no space follows an opening brace: a:1 b:{c:2 d:3}.
  if (out.size() > start) out += ' ';
}

void AppendValue(std::string& out, const Message& m, const Reflection& r, const FieldDescriptor& f,
                 int index) {
  // index counts only for a repeated field; for a single one callers pass -1 and it is not read.
  // The choice matters, as reflection has separate getters for the two kinds.
  const bool rep = f.is_repeated();
  switch (f.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      AppendNumber(out, rep ? r.GetRepeatedInt32(m, &f, index) : r.GetInt32(m, &f));
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      AppendNumber(out, rep ? r.GetRepeatedInt64(m, &f, index) : r.GetInt64(m, &f));
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      AppendNumber(out, rep ? r.GetRepeatedUInt32(m, &f, index) : r.GetUInt32(m, &f));
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      AppendNumber(out, rep ? r.GetRepeatedUInt64(m, &f, index) : r.GetUInt64(m, &f));
      break;
    case FieldDescriptor::CPPTYPE_FLOAT:
      AppendNumber(out, rep ? r.GetRepeatedFloat(m, &f, index) : r.GetFloat(m, &f));
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      AppendNumber(out, rep ? r.GetRepeatedDouble(m, &f, index) : r.GetDouble(m, &f));
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      out += (rep ? r.GetRepeatedBool(m, &f, index) : r.GetBool(m, &f)) ? "true" : "false";
      break;
    case FieldDescriptor::CPPTYPE_ENUM:
      out += (rep ? r.GetRepeatedEnum(m, &f, index) : r.GetEnum(m, &f))->name();
      break;
    case FieldDescriptor::CPPTYPE_STRING: {
      // The getters may return a reference to scratch instead of to the field, so it has to live
      // until the text is appended.
      std::string scratch;
      AppendQuoted(out, rep ? r.GetRepeatedStringReference(m, &f, index, &scratch)
                            : r.GetStringReference(m, &f, &scratch));
      break;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      out += '{';
      AppendMessage(out, rep ? r.GetRepeatedMessage(m, &f, index) : r.GetMessage(m, &f));
      out += '}';
      break;
  }
}

// The key of a map entry, for ordering; map keys here are texts.
std::string EntryKey(const Message& entry) {
  const FieldDescriptor* key = entry.GetDescriptor()->map_key();
  const Reflection* r = entry.GetReflection();
  // The raw text is returned without quotes or escapes, so the order is that of the key's own
  // bytes.
  if (key->cpp_type() == FieldDescriptor::CPPTYPE_STRING) return r->GetString(entry, key);
  std::string out;
  // Other key types are ordered by their printed text, which puts 10 before 9.
  AppendValue(out, entry, *r, *key, -1);
  return out;
}

// start comes from the enclosing message, so the first unknown field is set off from the known
// ones before it.
void AppendUnknown(std::string& out, const UnknownFieldSet& set, size_t start) {
  for (int i = 0; i < set.field_count(); ++i) {
    const UnknownField& u = set.field(i);
    Separate(out, start);
    AppendNumber(out, u.number());
    out += ':';
    switch (u.type()) {
      case UnknownField::TYPE_VARINT:
        // The wire does not tell signed from unsigned, so an int32 of -1 prints as
        // 18446744073709551615.
        AppendNumber(out, u.varint());
        break;
      case UnknownField::TYPE_FIXED32:
      case UnknownField::TYPE_FIXED64: {
        // Both widths print in hexadecimal without leading zeros, 255 as 0xff; 16 digits at most
        // fit the buffer.
        const uint64_t v = u.type() == UnknownField::TYPE_FIXED32 ? u.fixed32() : u.fixed64();
        char buf[24];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, 16);
        out += "0x";
        out.append(buf, end);
        break;
      }
      case UnknownField::TYPE_LENGTH_DELIMITED:
        // Texts, bytes, nested messages and packed lists look the same on the wire, so they are
        // all shown as quoted bytes.
        AppendQuoted(out, u.length_delimited());
        break;
      case UnknownField::TYPE_GROUP:
        out += '{';
        // A group gets its own start, just after its brace.
        AppendUnknown(out, u.group(), out.size());
        out += '}';
        break;
    }
  }
}

void AppendMessage(std::string& out, const Message& m) {
  const size_t start = out.size();
  const Reflection& r = *m.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  r.ListFields(m, &fields);  // set fields, in number order
  for (const FieldDescriptor* f : fields) {
    if (!f->is_repeated()) {
      Separate(out, start);
      out += f->name();
      out += ':';
      AppendValue(out, m, r, *f, -1);
      continue;
    }
    // Holds the positions to print, so that sorting moves these numbers and not the entries. A
    // plain repeated field keeps its order and repeats its name: id:1 id:2.
    std::vector<int> order(r.FieldSize(m, f));
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
    if (f->is_map()) {
      std::vector<std::string> keys;
      keys.reserve(order.size());
      for (int i : order) keys.push_back(EntryKey(r.GetRepeatedMessage(m, f, i)));
      // keys stays in the original positions, so a and b index it directly. Keys "b" and "a" turn
      // the order {0, 1} into {1, 0}. Without this the output would follow the map's own order,
      // which protobuf does not define.
      std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return keys[a] < keys[b]; });
    }
    for (int i : order) {
      Separate(out, start);
      out += f->name();
      out += ':';
      AppendValue(out, m, r, *f, i);
    }
  }
  AppendUnknown(out, r.GetUnknownFields(m), start);
}

}  // namespace

std::string String(const Message& message) {
  std::string out;
  AppendMessage(out, message);
  return out;
}

std::string Json(const VerifyOrder& order) {
  // Members come out in the order they are added below. Starting from an object matters when every
  // field is unset: the result is then {} and not null.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // Fields at their default are left out, so a reader cannot tell a status of 0 from one never
  // set.
  if (order.status() != 0) j["Status"] = order.status();
  if (!order.msg().empty()) j["Msg"] = order.msg();
  if (!order.orderno().empty()) j["OrderNo"] = order.orderno();
  if (!order.transactionid().empty()) j["TransactionID"] = order.transactionid();
  if (order.price() != 0) j["Price"] = order.price();
  if (!order.openid().empty()) j["Openid"] = order.openid();
  // Bytes that are not UTF-8 become U+FFFD rather than failing the whole body.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace protocol
