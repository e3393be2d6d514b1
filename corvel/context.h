#pragma once

// The call context: an optional deadline and named values, immutable; deriving
// a context never changes its parent.

#include <any>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvel {

// Call metadata, shared by reference between a request, its context and its
// response.
using MetaData = std::map<std::string, std::string>;
using MetaDataPtr = std::shared_ptr<MetaData>;

inline constexpr std::string_view kMetaDataKey = "corvel_meta_data";
inline constexpr std::string_view kIgnoreReplyKey = "corvel_ignore_reply";

class Context {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  // No deadline, no values.
  static Context Background() { return Context(); }

  Context WithValue(std::string key, std::any value) const;
  Context WithDeadline(TimePoint deadline) const;

  // The nearest value under key, or nullptr.
  const std::any* Value(std::string_view key) const;
  std::optional<TimePoint> Deadline() const { return deadline_; }

 private:
  struct Node {
    std::string key;
    std::any value;
    std::shared_ptr<const Node> parent;
  };
  std::shared_ptr<const Node> values_;
  std::optional<TimePoint> deadline_;
};

// The metadata map the context carries, or nullptr.
MetaDataPtr GetMetaData(const Context& ctx);
// A context derived from ctx carrying md itself.
Context SetMetaData(const Context& ctx, MetaDataPtr md);
// Stores key into the context's own metadata map and returns the same context;
// a context without one gets a derived context with a new map holding the key.
Context SetMeta(const Context& ctx, const std::string& key, const std::string& value);

}  // namespace corvel
