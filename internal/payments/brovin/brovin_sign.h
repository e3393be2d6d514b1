#pragma once

// The signature both card-game platforms put in the X-ZN-Signature header:
// the upper-case MD5 of "POST", the signed headers as name:value in byte order
// of their names, the request path and the app's secret.

#include <map>
#include <string>
#include <string_view>

namespace tillwork::payments::brovin {

// headers: name (as spelled in the signing text) to value, X-ZN-Signature left out.
std::string HeaderSignature(const std::map<std::string, std::string>& headers,
                            std::string_view path, std::string_view secret);

// The callback address of a pay word for an app: NotifyDomain/callback/<word>/<app>.
std::string CallbackUrl(std::string_view word, std::string_view app_id);

}  // namespace tillwork::payments::brovin
