/*
 * Derives contexts by copying one and putting a new node at the head of a parent-linked list, so
 * older nodes are shared and the newest value for a key hides earlier ones. Metadata travels in
 * that list as a pointer to a mutable map.
 */
#include "corvel/context.h"

#include <utility>

namespace corvel {

Context Context::WithValue(std::string key, std::any value) const {
  Context c = *this;
  c.values_ = std::make_shared<const Node>(Node{std::move(key), std::move(value), values_});
  return c;
}

Context Context::WithDeadline(TimePoint deadline) const {
  Context c = *this;
  if (!c.deadline_ || deadline < *c.deadline_) c.deadline_ = deadline;
  return c;
}

const std::any* Context::Value(std::string_view key) const {
  for (const Node* n = values_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == key) return &n->value;
  }
  return nullptr;
}

MetaDataPtr GetMetaData(const Context& ctx) {
  const std::any* v = ctx.Value(kMetaDataKey);
  if (v == nullptr) return nullptr;
  // The pointer form yields null on a type mismatch instead of throwing.
  const auto* md = std::any_cast<MetaDataPtr>(v);
  return md == nullptr ? nullptr : *md;
}

Context SetMetaData(const Context& ctx, MetaDataPtr md) {
  return ctx.WithValue(std::string(kMetaDataKey), std::move(md));
}

Context SetMeta(const Context& ctx, const std::string& key, const std::string& value) {
  // A carried null pointer counts as no map.
  if (MetaDataPtr md = GetMetaData(ctx)) {
    (*md)[key] = value;
    return ctx;
  }
  auto md = std::make_shared<MetaData>();
  (*md)[key] = value;
  return SetMetaData(ctx, std::move(md));
}

}  // namespace corvel
