/*
 * Binds a request body in three stages: parse the text and insist on an object, decode its members
 * into the record, then test the required fields. A required field is refused both when its key is
 * missing and when it decodes to its zero value, so {"price":0} fails like a body without "price".
 * The tests run in a fixed order and stop at the first that fails.
 */
#include "api/api.h"

namespace tillwork::api {
namespace {

// Whether the document names the key at all (a required field must be present).
bool Has(const json::Value& doc, std::string_view key) {
  for (const auto& [k, v] : doc.Members()) {
    if (json::detail::KeyEqualFold(k, key)) return true;
  }
  return false;
}

// Rejects arrays, strings and numbers before decoding, with an error that names the kind found.
base::Result<json::Value> Object(std::string_view body) {
  auto doc = json::Value::Parse(body);
  if (!doc) return base::Fail(doc.error());
  if (doc->kind() != json::Value::Kind::Object) {
    return base::Fail(base::Error("json: cannot decode " + std::string(doc->KindName()) + " into object"));
  }
  return doc;
}

base::Error Required(std::string_view key) {
  return base::Error("binding: " + std::string(key) + " is required");
}

}  // namespace

base::Status Bind(std::string_view body, ReqRepair& out) {
  auto doc = Object(body);
  if (!doc) return base::Fail(doc.error());
  auto st = json::Decode(*doc, out);
  if (!st) return st;
  if (!Has(*doc, "order_id") || out.OrderID.empty()) return base::Fail(Required("order_id"));
  if (!Has(*doc, "price") || out.Price == 0) return base::Fail(Required("price"));
  return {};
}

base::Status Bind(std::string_view body, ReqOrder& out) {
  auto doc = Object(body);
  if (!doc) return base::Fail(doc.error());
  auto st = json::Decode(*doc, out);
  if (!st) return st;
  if (!Has(*doc, "ym") || out.Ym.empty()) return base::Fail(Required("ym"));
  if (!Has(*doc, "page") || out.Page == 0) return base::Fail(Required("page"));
  if (!Has(*doc, "size") || out.Size == 0) return base::Fail(Required("size"));
  return {};
}

}  // namespace tillwork::api
