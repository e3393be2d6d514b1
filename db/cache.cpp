/*
 * Each operation holds the cache's single mutex from start to finish, and Get and Del look a group
 * up with find, so neither creates a missing one.
 */
#include "db/cache.h"

namespace tillwork::db {

void MemoryCache::Init() {
  std::lock_guard lock(mu_);
  // Clears this group alone; entries in other groups survive.
  data["default"].clear();
}

void MemoryCache::Set(const std::string& key, std::any value, const std::string& group) {
  std::lock_guard lock(mu_);
  data[group][key] = std::move(value);
}

std::any MemoryCache::Get(const std::string& key, const std::string& group) const {
  std::lock_guard lock(mu_);
  auto g = data.find(group);
  if (g == data.end()) return {};
  auto it = g->second.find(key);
  return it == g->second.end() ? std::any() : it->second;
}

void MemoryCache::Del(const std::string& key, const std::string& group) {
  std::lock_guard lock(mu_);
  if (auto g = data.find(group); g != data.end()) g->second.erase(key);
}

}  // namespace tillwork::db
