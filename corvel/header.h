#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "corvel/context.h"
#include "platform/base/error.h"

namespace corvel {

namespace base = ::tillwork::base;

// Message types carried in a header's Type.
enum : uint32_t {
  MessageTypeUnknown = 0,
  MessageTypeReserved1 = 1,
  MessageTypeReserved2 = 2,
  MessageTypeReserved3 = 3,
  MessageTypeReserved4 = 4,
  MessageTypeReserved5 = 5,
  MessageTypeReserved6 = 6,
  MessageTypeReserved7 = 7,
  MessageTypeReserved8 = 8,
  MessageTypeHeartbeat = 9,
  MessageTypeFilterError = 10,
  MessageTypeRequest = 11,
  MessageTypeResponse = 12,
};

// Header Status values.
enum : uint32_t {
  StatusOK = 0,
  StatusError = 1,
};

// The framework's view of a frame header.
class Header {
 public:
  virtual ~Header() = default;

  virtual const std::string& GetService() const = 0;
  virtual const std::string& GetMethod() const = 0;
  virtual const std::string& GetError() const = 0;
  // The map itself; nullptr when the header has none.
  virtual const MetaDataPtr& GetMetaData() const = 0;
  virtual uint64_t GetSeq() const = 0;
  virtual uint32_t GetType() const = 0;
  virtual uint32_t GetStatus() const = 0;

  virtual void SetService(std::string v) = 0;
  virtual void SetMethod(std::string v) = 0;
  virtual void SetError(std::string v) = 0;
  // Installs md itself, not a copy.
  virtual void SetMetaData(MetaDataPtr md) = 0;
  virtual void SetSeq(uint64_t v) = 0;
  virtual void SetType(uint32_t v) = 0;
  virtual void SetStatus(uint32_t v) = 0;

  // The value under key, empty when missing.
  virtual std::string GetMeta(const std::string& key) const = 0;
  virtual bool MetaIsExist(const std::string& key) const = 0;
  // Stores into the metadata map, making the map first when there is none.
  virtual void SetMeta(const std::string& key, std::string value) = 0;

  // Every field back to its zero value; the metadata map is dropped, not cleared.
  virtual void Reset() = 0;
  // The same field values; the copy shares the metadata map.
  virtual std::unique_ptr<Header> Clone() const = 0;

  // The header's own wire form.
  [[nodiscard]] virtual base::Result<std::string> Marshal() const = 0;
  // Replaces every field with what data holds.
  [[nodiscard]] virtual base::Status Unmarshal(std::string_view data) = 0;
};

}  // namespace corvel
