#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "corvel/header.h"

namespace corvel::proto {

// The frame header of header.proto ("proto.PBHeader"), with a hand-written
// codec. Fields it does not know are kept in arrival order and written back
// after the known ones.
class PBHeader final : public Header {
 public:
  std::string Service;
  std::string Method;
  std::string Error;
  MetaDataPtr MetaData;
  uint64_t Seq = 0;
  uint32_t Type = 0;
  uint32_t Status = 0;
  std::string XXX_unrecognized;

  const std::string& GetService() const override { return Service; }
  const std::string& GetMethod() const override { return Method; }
  const std::string& GetError() const override { return Error; }
  const MetaDataPtr& GetMetaData() const override { return MetaData; }
  uint64_t GetSeq() const override { return Seq; }
  uint32_t GetType() const override { return Type; }
  uint32_t GetStatus() const override { return Status; }

  void SetService(std::string v) override { Service = std::move(v); }
  void SetMethod(std::string v) override { Method = std::move(v); }
  void SetError(std::string v) override { Error = std::move(v); }
  void SetMetaData(MetaDataPtr md) override { MetaData = std::move(md); }
  void SetSeq(uint64_t v) override { Seq = v; }
  void SetType(uint32_t v) override { Type = v; }
  void SetStatus(uint32_t v) override { Status = v; }

  std::string GetMeta(const std::string& key) const override;
  bool MetaIsExist(const std::string& key) const override;
  void SetMeta(const std::string& key, std::string value) override;

  void Reset() override;
  std::unique_ptr<Header> Clone() const override;

  // The encoded size in bytes.
  size_t Size() const;
  // Appends the encoding to out.
  void MarshalAppend(std::string& out) const;
  [[nodiscard]] base::Result<std::string> Marshal() const override;
  [[nodiscard]] base::Status Unmarshal(std::string_view data) override;
};

}  // namespace corvel::proto
