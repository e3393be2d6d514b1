/*
 * Turns message bodies into bytes and back through libprotobuf, and passes headers to their own
 * marshalling. Encode borrows a small size record from a process-wide pool, reserves output by it
 * and returns it updated, so the next encoding starts from a recent size.
 */
#include "corvel/codec/proto/codec.h"

#include <google/protobuf/message_lite.h>

#include <algorithm>

#include "corvel/codec/proto/pb_header.h"
#include "corvel/util/freelist.h"

namespace corvel::proto {
namespace {

constexpr uint32_t kMaxMarshaledSize = 2147483647;
constexpr size_t kMaxHeld = 1024;

using ProtoBufferPool = util::FreeList<cachedProtoBuffer, struct protoBufferTag>;

ProtoBufferPool& protoBufferPool() {
  static ProtoBufferPool* p = new ProtoBufferPool(kMaxHeld);  // lives for the process
  return *p;
}

}  // namespace

std::unique_ptr<cachedProtoBuffer> getProtoBuffer() {
  if (auto b = protoBufferPool().Get()) return b;
  return std::make_unique<cachedProtoBuffer>();
}

void putProtoBuffer(std::unique_ptr<cachedProtoBuffer> b) { protoBufferPool().Put(std::move(b)); }

base::Result<std::string> codec::Encode(const google::protobuf::MessageLite& m) const {
  auto buf = getProtoBuffer();
  std::string out;
  // Only a hint: a buffer that last saw 102 bytes reserves 102, and a longer message still grows
  // the string.
  out.reserve(buf->lastMarshaledSize);
  bool ok = m.AppendToString(&out);
  if (ok) {
    buf->lastMarshaledSize = static_cast<uint32_t>(std::min<size_t>(out.size(), kMaxMarshaledSize));
  }
  // Given back before the error return, so a failed encoding keeps the pool supplied too.
  putProtoBuffer(std::move(buf));
  if (!ok) return base::Fail("proto: failed to marshal " + m.GetTypeName());
  return out;
}

base::Status codec::Decode(std::string_view data, google::protobuf::MessageLite* m) const {
  // ParseFromArray takes an int length, so larger input is refused before the cast could change
  // it.
  if (data.size() > static_cast<size_t>(std::numeric_limits<int>::max()) ||
      !m->ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    // A failed parse can leave some fields filled; the caller gets an empty message instead.
    m->Clear();
    return base::Fail("proto: cannot parse invalid wire-format data");
  }
  return {};
}

base::Result<std::string> codec::EncodeHeader(const Header& h) const { return h.Marshal(); }

base::Status codec::DecodeHeader(std::string_view data, Header* h) const {
  return h->Unmarshal(data);
}

MessagePtr codec::NewMessage() const {
  auto m = std::make_unique<Message>();
  m->header = std::make_unique<PBHeader>();
  return m;
}

}  // namespace corvel::proto
