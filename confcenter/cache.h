#pragma once

// The in-memory caches: one map of pairs per namespace.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "confcenter/backup.h"
#include "confcenter/tree.h"
#include "platform/base/concurrent_map.h"
#include "platform/base/error.h"

namespace tillwork::confcenter {

// The pairs of one namespace (or the release keys by namespace).
class cache {
 public:
  std::optional<std::string> get(const std::string& key) const { return kv.Load(key); }
  void set(const std::string& key, std::string value) { kv.Store(key, std::move(value)); }
  void del(const std::string& key) { kv.Delete(key); }
  std::map<std::string, std::string> dump() const;

 private:
  base::ConcurrentMap<std::string, std::string> kv;
};

class namespaceCache {
 public:
  // The namespace's cache, created empty when missing.
  std::shared_ptr<cache> mustGetCache(const std::string& ns);
  // The namespace's cache when it exists.
  std::shared_ptr<cache> find(const std::string& ns) const;
  // Forgets every namespace.
  void drain();
  // Every namespace's pairs.
  Snapshot snapshot() const;
  // Writes the backup file.
  [[nodiscard]] base::Status dump(const std::string& path) const;
  // Forgets every namespace, then fills the caches from the backup file.
  [[nodiscard]] base::Status load(const std::string& path);
  // Reads the backup file; each namespace of `names` that it holds replaces
  // that namespace's pairs. The namespaces taken.
  [[nodiscard]] base::Result<std::set<std::string>> restore(const std::string& path,
                                                            const std::set<std::string>& names);
  // The decoding input: ".yaml" and ".json" namespaces as the trees of their
  // "content", others as their pairs; with one_namespace and exactly one entry,
  // that entry alone. A content that does not parse fails, naming its namespace.
  [[nodiscard]] base::Result<Node> decode(bool one_namespace) const;

 private:
  mutable std::shared_mutex lock;
  std::unordered_map<std::string, std::shared_ptr<cache>> caches;
};

}  // namespace tillwork::confcenter
