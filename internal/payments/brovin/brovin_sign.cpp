/*
 * Builds the text behind the X-ZN-Signature header and hashes it, and passes callback addresses on
 * to the shared toolbox.
 */
#include "internal/payments/brovin/brovin_sign.h"

#include "configs/configs.h"
#include "internal/payments/toolbox.h"
#include "internal/pkg/pkg.h"

namespace tillwork::payments::brovin {

std::string HeaderSignature(const std::map<std::string, std::string>& headers,
                            std::string_view path, std::string_view secret) {
  std::string text = "POST";
  // The map iterates in byte order, so callers need not sort.
  for (const auto& [name, value] : headers) text += name + ":" + value;
  text += path;
  text += secret;
  return pkg::GetMD5(text);
}

std::string CallbackUrl(std::string_view word, std::string_view app_id) {
  return CallbackAddress(word, app_id);
}

}  // namespace tillwork::payments::brovin
