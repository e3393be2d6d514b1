#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tillwork::base {

// A map safe for many readers and writers, split into shards so unrelated keys
// do not contend. Values are copied out; store shared_ptr values to share.
template <class K, class V, class Hash = std::hash<K>, size_t Shards = 16>
class ConcurrentMap {
 public:
  std::optional<V> Load(const K& key) const {
    const Shard& s = ShardOf(key);
    std::shared_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    return it->second;
  }

  void Store(const K& key, V value) {
    Shard& s = ShardOf(key);
    std::unique_lock lock(s.mu);
    s.map.insert_or_assign(key, std::move(value));
  }

  // The value already there (and false), or `value` stored (and true).
  std::pair<V, bool> LoadOrStore(const K& key, V value) {
    Shard& s = ShardOf(key);
    std::unique_lock lock(s.mu);
    auto [it, inserted] = s.map.try_emplace(key, std::move(value));
    return {it->second, inserted};
  }

  // Removes and returns the value.
  std::optional<V> LoadAndDelete(const K& key) {
    Shard& s = ShardOf(key);
    std::unique_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    V v = std::move(it->second);
    s.map.erase(it);
    return v;
  }

  void Delete(const K& key) {
    Shard& s = ShardOf(key);
    std::unique_lock lock(s.mu);
    s.map.erase(key);
  }

  // Deletes the entry only when it still holds `expected`.
  bool CompareAndDelete(const K& key, const V& expected) {
    Shard& s = ShardOf(key);
    std::unique_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end() || !(it->second == expected)) return false;
    s.map.erase(it);
    return true;
  }

  // Calls f(key, value) on a snapshot of the entries; f returning false stops.
  void Range(const std::function<bool(const K&, const V&)>& f) const {
    for (const Shard& s : shards_) {
      std::vector<std::pair<K, V>> items;
      {
        std::shared_lock lock(s.mu);
        items.assign(s.map.begin(), s.map.end());
      }
      for (const auto& [k, v] : items) {
        if (!f(k, v)) return;
      }
    }
  }

  size_t Size() const {
    size_t n = 0;
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mu);
      n += s.map.size();
    }
    return n;
  }

  void Clear() {
    for (Shard& s : shards_) {
      std::unique_lock lock(s.mu);
      s.map.clear();
    }
  }

 private:
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<K, V, Hash> map;
  };
  Shard& ShardOf(const K& key) { return shards_[Hash{}(key) % Shards]; }
  const Shard& ShardOf(const K& key) const { return shards_[Hash{}(key) % Shards]; }

  std::array<Shard, Shards> shards_;
};

}  // namespace tillwork::base
