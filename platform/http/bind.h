#pragma once

// JSON request binding and JSON answers of records (through their field
// descriptions' json keys). Required fields are the caller's to check.

#include "platform/base/error.h"
#include "platform/http/context.h"
#include "platform/json/json.h"

namespace tillwork::http {

// Decodes the request body into out; an empty or malformed body is an error.
template <class T>
[[nodiscard]] base::Status BindJSON(const Context& c, T& out) {
  return json::Unmarshal(c.Body(), out);
}

// Answers with status and the JSON form of v.
template <class T>
void WriteJSON(Context& c, int status, const T& v) {
  c.JSON(status, json::Marshal(v));
}

}  // namespace tillwork::http
