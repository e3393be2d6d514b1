/*
 * Decodes the XML deliver push into nested structs, driven by the field lists those structs
 * declare.
 */
#include "internal/payments/friendpay.h"

#include "internal/payments/toolbox.h"

namespace tillwork::payments {
namespace {

// Strings are filled directly; a field of another type is taken as a nested struct and filled from
// its own child element.
template <class R>
void Fill(const XmlNode& node, R& out) {
  base::ForEachField(out, [&](const auto& desc, auto& field) {
    const XmlNode* child = node.Child(desc.Key("xml"));
    // A missing element leaves the field empty and is not an error.
    if (child == nullptr) return;
    using T = std::remove_cvref_t<decltype(field)>;
    if constexpr (std::is_same_v<T, std::string>) {
      field = child->text;
    } else {
      Fill(*child, field);
    }
  });
}

}  // namespace

base::Result<WXBusiDeliverCallbackData> ParseDeliverPush(std::string_view body) {
  auto root = ReadXml(body);
  if (!root) return std::unexpected(root.error());
  WXBusiDeliverCallbackData push;
  Fill(*root, push);
  return push;
}

}  // namespace tillwork::payments
