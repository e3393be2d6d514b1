/*
 * Small helpers that reduce callback parameters to one value per key, build the callback address
 * and escape text for HTML.
 */
#include "internal/payments/channel.h"

#include "configs/configs.h"

namespace tillwork::payments {

Params FirstValues(const http::Values& values) {
  Params out;
  for (const auto& [k, v] : values) out.emplace(k, v);  // keeps the first
  return out;
}

// An absent key and a key with an empty value look the same to the caller.
std::string Get(const Params& params, const std::string& key) {
  auto it = params.find(key);
  return it == params.end() ? std::string() : it->second;
}

std::string CallbackAddress(std::string_view word, std::string_view app_id) {
  std::string domain;
  // Without a loaded configuration or its Pay section the domain stays empty, and the result is a
  // bare path such as /callback/huaweih5/1001.
  if (auto cfg = configs::Config.load(); cfg && cfg->Pay) domain = cfg->Pay->NotifyDomain;
  return domain + "/callback/" + std::string(word) + "/" + std::string(app_id);
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so the ampersands of entities already written are not escaped again.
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

}  // namespace tillwork::payments
