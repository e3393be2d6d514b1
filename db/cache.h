#pragma once

// A process-wide memory cache of values in named groups.

#include <any>
#include <map>
#include <mutex>
#include <string>

namespace tillwork::db {

class MemoryCache {
 public:
  MemoryCache() { Init(); }

  // (Re)creates the empty group "default".
  void Init();
  // Stores the value, creating the group when needed.
  void Set(const std::string& key, std::any value, const std::string& group = "default");
  // The value, or an empty std::any when the group or key is missing.
  std::any Get(const std::string& key, const std::string& group = "default") const;
  void Del(const std::string& key, const std::string& group = "default");

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::map<std::string, std::any>> data;
};

inline MemoryCache Cache;

}  // namespace tillwork::db
