/*
 * Reads a callback's body form for the partner channels, as single values to verify and as full
 * lists to log, and passes callback addresses on to the shared toolbox.
 */
#include "internal/payments/toutiao/toutiao_form.h"

#include "configs/configs.h"
#include "internal/payments/toolbox.h"

namespace tillwork::payments::toutiao {

Params FormParams(const http::Context& ctx) {
  return CallbackFields(ctx.PostFormValues(), "partner");
}

std::map<std::string, std::vector<std::string>> FormValues(const http::Context& ctx) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [k, v] : ctx.PostFormValues()) out[k].push_back(v);
  return out;
}

std::string CallbackURL(std::string_view word, const std::string& app_id) {
  return payments::CallbackAddress(word, app_id);
}

}  // namespace tillwork::payments::toutiao
