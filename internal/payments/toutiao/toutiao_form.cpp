#include "internal/payments/toutiao/toutiao_form.h"

#include "configs/configs.h"
#include "internal/payments/toolbox.h"

namespace tillwork::payments::toutiao {

Params FormParams(const http::Context& ctx) {
  Params out;
  for (const auto& [k, v] : ctx.PostFormValues()) out.emplace(k, v);
  return out;
}

std::map<std::string, std::vector<std::string>> FormValues(const http::Context& ctx) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [k, v] : ctx.PostFormValues()) out[k].push_back(v);
  return out;
}

std::string JoinSorted(const Params& params) {
  std::string text;
  for (const auto& [k, v] : params) {
    if (!text.empty()) text += '&';
    text += k + "=" + v;
  }
  return text;
}

std::string CallbackURL(std::string_view word, const std::string& app_id) {
  return payments::CallbackAddress(word, app_id);
}

}  // namespace tillwork::payments::toutiao
