/*
 * Holds one shared cache object per namespace and converts the whole set to and from backup files
 * and decoding trees. The reader-writer lock guards only the map of namespaces; pairs change
 * through the cache objects without it, so a snapshot may catch a namespace in the middle of an
 * update. A cache pointer stays usable after drain, but what is set through it no longer reaches
 * the map.
 */
#include "confcenter/cache.h"

#include <mutex>
#include <utility>

namespace tillwork::confcenter {

std::map<std::string, std::string> cache::dump() const {
  std::map<std::string, std::string> out;
  kv.Range([&](const std::string& k, const std::string& v) {
    out.emplace(k, v);
    return true;
  });
  return out;
}

std::shared_ptr<cache> namespaceCache::mustGetCache(const std::string& ns) {
  {
    std::shared_lock read(lock);
    if (auto it = caches.find(ns); it != caches.end()) return it->second;
  }
  std::unique_lock write(lock);
  // Looked up again under the exclusive lock, because another thread may have created the
  // namespace after the shared lock was released.
  auto& slot = caches[ns];
  if (!slot) slot = std::make_shared<cache>();
  return slot;
}

std::shared_ptr<cache> namespaceCache::find(const std::string& ns) const {
  std::shared_lock read(lock);
  auto it = caches.find(ns);
  return it == caches.end() ? nullptr : it->second;
}

void namespaceCache::drain() {
  std::unique_lock write(lock);
  caches.clear();
}

Snapshot namespaceCache::snapshot() const {
  Snapshot out;
  std::shared_lock read(lock);
  for (const auto& [ns, c] : caches) out.emplace(ns, c->dump());
  return out;
}

base::Status namespaceCache::dump(const std::string& path) const {
  return WriteWholeFile(path, EncodeBackup(snapshot()));
}

base::Status namespaceCache::load(const std::string& path) {
  drain();
  auto bytes = ReadWholeFile(path);
  if (!bytes) return base::Fail(bytes.error());
  auto decoded = DecodeBackup(*bytes);
  // The path is added here because the decoder's message names no file, while read errors already
  // do.
  if (!decoded) return base::Fail(base::Error::Wrap(path, decoded.error()));
  for (auto& [ns, pairs] : *decoded) {
    auto c = mustGetCache(ns);
    for (auto& [k, v] : pairs) c->set(k, std::move(v));
  }
  return {};
}

// Unlike load, this changes nothing until the file has been read and decoded, so a failure leaves
// the caches as they were. Names missing from the file are left out of the answer, not reported as
// an error.
base::Result<std::set<std::string>> namespaceCache::restore(const std::string& path,
                                                            const std::set<std::string>& names) {
  auto bytes = ReadWholeFile(path);
  if (!bytes) return base::Fail(bytes.error());
  auto decoded = DecodeBackup(*bytes);
  if (!decoded) return base::Fail(base::Error::Wrap(path, decoded.error()));
  std::set<std::string> taken;
  for (auto& [ns, pairs] : *decoded) {
    if (!names.contains(ns)) continue;
    auto c = mustGetCache(ns);
    // The cache is edited in place so that holders of its pointer see the new pairs. With a and b
    // cached and b and c in the file, a is deleted, b overwritten and c added.
    for (const auto& [k, v] : c->dump()) {
      if (!pairs.contains(k)) c->del(k);
    }
    for (auto& [k, v] : pairs) c->set(k, std::move(v));
    taken.insert(ns);
  }
  return taken;
}

base::Result<Node> namespaceCache::decode(bool one_namespace) const {
  Node input = Node::Map();
  {
    std::shared_lock read(lock);
    for (const auto& [ns, c] : caches) {
      // The mark may stand anywhere in the name, and ".yaml" wins when both occur.
      bool yaml = ns.find(".yaml") != std::string::npos;
      bool json = !yaml && ns.find(".json") != std::string::npos;
      if (yaml || json) {
        auto content = c->get("content");
        // A namespace without content is left out and does not count below: of two, one of them
        // empty, the other is returned alone.
        if (!content || content->empty()) continue;
        auto tree = yaml ? ParseYaml(*content) : ParseJsonObject(*content);
        // The namespace's name, never its values: they hold secrets.
        if (!tree) return base::Fail(base::Error::Wrap("namespace " + ns, tree.error()));
        input.map.insert_or_assign(ns, std::move(*tree));
        continue;
      }
      Node pairs = Node::Map();
      for (auto& [k, v] : c->dump()) pairs.map.emplace(k, Node::Text(std::move(v)));
      input.map.insert_or_assign(ns, std::move(pairs));
    }
  }
  if (one_namespace && input.map.size() == 1) return std::move(input.map.begin()->second);
  return input;
}

}  // namespace tillwork::confcenter
