#include "internal/payments/friendpay.h"

#include <pugixml.hpp>

namespace tillwork::payments {
namespace {

template <class R>
void Fill(const pugi::xml_node& node, R& out) {
  base::ForEachField(out, [&](const auto& desc, auto& field) {
    pugi::xml_node child = node.child(std::string(desc.Key("xml")).c_str());
    if (!child) return;
    using T = std::remove_cvref_t<decltype(field)>;
    if constexpr (std::is_same_v<T, std::string>) {
      field = child.text().get();
    } else {
      Fill(child, field);
    }
  });
}

}  // namespace

base::Result<WXBusiDeliverCallbackData> ParseDeliverPush(std::string_view body) {
  pugi::xml_document doc;
  pugi::xml_parse_result r = doc.load_buffer(body.data(), body.size());
  if (!r) return base::Fail(std::string("XML syntax error: ") + r.description());
  pugi::xml_node root = doc.document_element();
  if (!root) return base::Fail("EOF");
  WXBusiDeliverCallbackData push;
  Fill(root, push);
  return push;
}

}  // namespace tillwork::payments
