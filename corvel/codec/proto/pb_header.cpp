/*
 * Encodes and decodes the message header in the Protocol Buffers wire format by hand. Marshal
 * reserves what Size computes and lets MarshalAppend write the set fields in ascending number, so
 * those two must change together. Unmarshal clears the header and runs a Decoder over the bytes,
 * which copies known fields out and keeps unknown ones raw, to be written again at the end.
 * Metadata sits in a shared map that is created on first need and may be held by several headers
 * at once.
 */
#include "corvel/codec/proto/pb_header.h"

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "corvel/io.h"

namespace corvel::proto {
namespace {

constexpr int kWireVarint = 0;
constexpr int kWireBytes = 2;
constexpr int kWireStartGroup = 3;
constexpr int kWireEndGroup = 4;

const base::Error& ErrIntOverflow() {
  static const base::Error e = base::Error::Sentinel("proto: integer overflow");
  return e;
}
const base::Error& ErrInvalidLength() {
  static const base::Error e =
      base::Error::Sentinel("proto: negative length found during unmarshaling");
  return e;
}
const base::Error& ErrUnexpectedEndOfGroup() {
  static const base::Error e = base::Error::Sentinel("proto: unexpected end of group");
  return e;
}

base::Error WrongWireType(int wireType, std::string_view field) {
  return base::Error("proto: wrong wireType = " + std::to_string(wireType) + " for field " +
                     std::string(field));
}

// Seven bits go into each byte: 127 takes one byte, 300 takes two, and zero still takes one.
size_t VarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Low bits go first, with the top bit set on all bytes but the last: 300 becomes AC 02.
void PutVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>(static_cast<uint8_t>(v) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

// One byte is enough for the tag because field numbers here stay below 16. Five bytes of text take
// 1 + 1 + 5 = 7.
size_t BytesFieldSize(size_t len) { return 1 + VarintSize(len) + len; }

void PutBytesField(std::string& out, uint8_t tag, std::string_view v) {
  out += static_cast<char>(tag);
  PutVarint(out, v.size());
  out.append(v);
}

// Both parts are counted even when empty, just as MarshalAppend writes them; this sum is also the
// entry's length prefix.
size_t EntrySize(const std::string& k, const std::string& v) {
  return BytesFieldSize(k.size()) + BytesFieldSize(v.size());
}

// Reads input as the header's wire form; positions are signed like the
// decoder's own arithmetic so that overflowing lengths are reported, not
// wrapped.
class Decoder {
 public:
  explicit Decoder(std::string_view d) : d_(d), l_(static_cast<int64_t>(d.size())) {}

  // Stops at the first error and leaves the fields read so far in m. When a plain field is
  // repeated the last one wins, while metadata entries add up.
  base::Status Run(PBHeader& m) {
    int64_t i = 0;
    while (i < l_) {
      int64_t pre = i;
      uint64_t wire;
      if (auto st = Varint(i, l_, wire); !st) return st;
      // The cast to 32 bits can turn an oversized field number negative, which the check for
      // illegal tags below then catches.
      auto fieldNum = static_cast<int32_t>(static_cast<uint32_t>(wire >> 3));
      int wireType = static_cast<int>(wire & 0x7);
      if (wireType == kWireEndGroup) {
        return base::Fail("proto: PBHeader: wiretype end group for non-group");
      }
      if (fieldNum <= 0) {
        return base::Fail("proto: PBHeader: illegal tag " + std::to_string(fieldNum) +
                          " (wire type " + std::to_string(wireType) + ")");
      }
      base::Status st;
      switch (fieldNum) {
        case 1:
          st = Text(i, wireType, "Service", m.Service);
          break;
        case 2:
          st = Text(i, wireType, "Method", m.Method);
          break;
        case 3:
          st = Text(i, wireType, "Error", m.Error);
          break;
        case 4:
          st = MapEntry(i, wireType, m);
          break;
        case 5:
          if (wireType != kWireVarint) return base::Fail(WrongWireType(wireType, "Seq"));
          st = Varint(i, l_, m.Seq);
          break;
        case 6:
          st = Uint32(i, wireType, "Type", m.Type);
          break;
        case 7:
          st = Uint32(i, wireType, "Status", m.Status);
          break;
        default: {
          // Goes back to the tag, so that Skip measures the whole field and the kept bytes include
          // the tag.
          i = pre;
          int64_t skippy;
          if (st = Skip(i, skippy); !st) return st;
          // Skip can step beyond the input, for instance over a fixed 8-byte value with 3 bytes
          // left, so its length is checked before any bytes are taken.
          if (skippy > l_ - i) return base::Fail(ErrUnexpectedEOF());
          m.XXX_unrecognized.append(d_.substr(static_cast<size_t>(i), static_cast<size_t>(skippy)));
          i += skippy;
        }
      }
      if (!st) return st;
    }
    return {};
  }

 private:
  // Reads at i and moves it past the number, never reaching beyond end. AC 02 gives 0x2C + (2 <<
  // 7) = 300.
  base::Status Varint(int64_t& i, int64_t end, uint64_t& v) const {
    v = 0;
    for (unsigned shift = 0;; shift += 7) {
      // Ten bytes bring shift to 70, so a number that has not ended by then is refused.
      if (shift >= 64) return base::Fail(ErrIntOverflow());
      if (i >= end) return base::Fail(ErrUnexpectedEOF());
      auto b = static_cast<uint8_t>(d_[static_cast<size_t>(i++)]);
      v |= static_cast<uint64_t>(b & 0x7F) << shift;
      if (b < 0x80) return {};
    }
  }

  // A length followed by that many bytes, all before end; the bytes' start in begin.
  base::Status Length(int64_t& i, int64_t end, int64_t& begin, int64_t& post) const {
    uint64_t n;
    if (auto st = Varint(i, end, n); !st) return st;
    // Compared as unsigned and before the addition, so post cannot overflow. A length that would
    // overflow is invalid; a smaller one that merely passes end is an unexpected end of input.
    if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() - i)) {
      return base::Fail(ErrInvalidLength());
    }
    begin = i;
    post = i + static_cast<int64_t>(n);
    if (post > end) return base::Fail(ErrUnexpectedEOF());
    return {};
  }

  base::Status Text(int64_t& i, int wireType, std::string_view field, std::string& out) const {
    if (wireType != kWireBytes) return base::Fail(WrongWireType(wireType, field));
    int64_t begin, post;
    // i already stands after the length here, but out is assigned only once the whole text is
    // known to lie within the input.
    if (auto st = Length(i, l_, begin, post); !st) return st;
    out.assign(d_.substr(static_cast<size_t>(begin), static_cast<size_t>(post - begin)));
    i = post;
    return {};
  }

  base::Status Uint32(int64_t& i, int wireType, std::string_view field, uint32_t& out) const {
    if (wireType != kWireVarint) return base::Fail(WrongWireType(wireType, field));
    uint64_t v;
    if (auto st = Varint(i, l_, v); !st) return st;
    // Keeps the low 32 bits: 2^32 + 5 is read as 5.
    out = static_cast<uint32_t>(v);
    return {};
  }

  base::Status MapEntry(int64_t& i, int wireType, PBHeader& m) const {
    if (wireType != kWireBytes) return base::Fail(WrongWireType(wireType, "MetaData"));
    int64_t begin, post;
    if (auto st = Length(i, l_, begin, post); !st) return st;
    // Done before the entry is read, so even an entry without content leaves a map behind.
    if (m.MetaData == nullptr) m.MetaData = std::make_shared<MetaData>();
    // Key and value may come in either order. A missing one stays empty, and a key seen before
    // gets its value replaced.
    std::string key, value;
    i = begin;
    while (i < post) {
      int64_t entryPre = i;
      uint64_t wire;
      // Bounded by the entry's end rather than the input's, so a number cannot run on into the
      // next field.
      if (auto st = Varint(i, post, wire); !st) return st;
      auto fieldNum = static_cast<int32_t>(static_cast<uint32_t>(wire >> 3));
      if (fieldNum == 1 || fieldNum == 2) {
        int64_t b, p;
        if (auto st = Length(i, post, b, p); !st) return st;
        (fieldNum == 1 ? key : value)
            .assign(d_.substr(static_cast<size_t>(b), static_cast<size_t>(p - b)));
        i = p;
      } else {
        i = entryPre;
        int64_t skippy;
        if (auto st = Skip(i, skippy); !st) return st;
        // Skip knows only the end of the whole input, so the entry's own end has to be checked
        // here.
        if (skippy > post - i) return base::Fail(ErrUnexpectedEOF());
        i += skippy;
      }
    }
    (*m.MetaData)[std::move(key)] = std::move(value);
    i = post;
    return {};
  }

  // The length of the field (or group) starting at from.
  base::Status Skip(int64_t from, int64_t& n) const {
    // Walks on a copy of the position; the caller moves its own by n. A plain field ends after one
    // round, while a group goes on until depth is back at zero. The bytes 08 05 give n = 2.
    int64_t i = from;
    int depth = 0;
    while (i < l_) {
      uint64_t wire;
      if (auto st = Varint(i, l_, wire); !st) return st;
      switch (static_cast<int>(wire & 0x7)) {
        case kWireVarint: {
          uint64_t ignored;
          if (auto st = Varint(i, l_, ignored); !st) return st;
          break;
        }
        case 1:
          // May pass the end of the input. Outside a group the caller compares n with what is
          // left; inside one the loop ends and reports an unexpected end.
          i += 8;
          break;
        case kWireBytes: {
          uint64_t len;
          if (auto st = Varint(i, l_, len); !st) return st;
          if (len > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() - i)) {
            return base::Fail(ErrInvalidLength());
          }
          i += static_cast<int64_t>(len);
          break;
        }
        case kWireStartGroup:
          ++depth;
          break;
        case kWireEndGroup:
          // Run refuses a stray end group itself, so this is reached from within a metadata entry.
          if (depth == 0) return base::Fail(ErrUnexpectedEndOfGroup());
          --depth;
          break;
        case 5:
          i += 4;
          break;
        default:
          return base::Fail("proto: illegal wireType " + std::to_string(wire & 0x7));
      }
      if (depth == 0) {
        n = i - from;
        return {};
      }
    }
    return base::Fail(ErrUnexpectedEOF());
  }

  std::string_view d_;
  int64_t l_;
};

}  // namespace

// A missing key and an empty value look the same here; MetaIsExist tells them apart.
std::string PBHeader::GetMeta(const std::string& key) const {
  if (MetaData == nullptr) return "";
  auto it = MetaData->find(key);
  return it == MetaData->end() ? "" : it->second;
}

bool PBHeader::MetaIsExist(const std::string& key) const {
  return MetaData != nullptr && MetaData->contains(key);
}

// Writes into the map in place, so headers that share it through Clone see the change.
void PBHeader::SetMeta(const std::string& key, std::string value) {
  if (MetaData == nullptr) MetaData = std::make_shared<corvel::MetaData>();
  (*MetaData)[key] = std::move(value);
}

void PBHeader::Reset() {
  Service.clear();
  Method.clear();
  Error.clear();
  // Lets go of the map instead of emptying it, since a clone may still be using it.
  MetaData.reset();
  Seq = 0;
  Type = 0;
  Status = 0;
  XXX_unrecognized.clear();
}

// The map is shared, not copied. If there is none yet, each header later creates its own.
// Unrecognized bytes are not carried over.
std::unique_ptr<Header> PBHeader::Clone() const {
  auto h = std::make_unique<PBHeader>();
  h->Service = Service;
  h->Method = Method;
  h->Error = Error;
  h->MetaData = MetaData;
  h->Seq = Seq;
  h->Type = Type;
  h->Status = Status;
  return h;
}

size_t PBHeader::Size() const {
  size_t n = 0;
  if (!Service.empty()) n += BytesFieldSize(Service.size());
  if (!Method.empty()) n += BytesFieldSize(Method.size());
  if (!Error.empty()) n += BytesFieldSize(Error.size());
  if (MetaData != nullptr) {
    // An entry is a bytes field holding two others: "a" to "b" is 3 + 3 = 6 bytes inside, 8 with
    // its own tag and length.
    for (const auto& [k, v] : *MetaData) n += BytesFieldSize(EntrySize(k, v));
  }
  if (Seq != 0) n += 1 + VarintSize(Seq);
  if (Type != 0) n += 1 + VarintSize(Type);
  if (Status != 0) n += 1 + VarintSize(Status);
  return n + XXX_unrecognized.size();
}

// Each tag byte is the field number times 8 plus the wire type: 0x22 is field 4 as bytes, 0x28
// field 5 as a varint. Zero and empty fields are left out, which a reader takes as their default.
void PBHeader::MarshalAppend(std::string& out) const {
  if (!Service.empty()) PutBytesField(out, 0x0A, Service);
  if (!Method.empty()) PutBytesField(out, 0x12, Method);
  if (!Error.empty()) PutBytesField(out, 0x1A, Error);
  if (MetaData != nullptr) {
    for (const auto& [k, v] : *MetaData) {
      out += '\x22';
      PutVarint(out, EntrySize(k, v));
      PutBytesField(out, 0x0A, k);
      PutBytesField(out, 0x12, v);
    }
  }
  if (Seq != 0) {
    out += '\x28';
    PutVarint(out, Seq);
  }
  if (Type != 0) {
    out += '\x30';
    PutVarint(out, Type);
  }
  if (Status != 0) {
    out += '\x38';
    PutVarint(out, Status);
  }
  out.append(XXX_unrecognized);
}

base::Result<std::string> PBHeader::Marshal() const {
  std::string out;
  out.reserve(Size());
  MarshalAppend(out);
  return out;
}

base::Status PBHeader::Unmarshal(std::string_view data) {
  // Without this, fields absent from data would keep their old values and old metadata would mix
  // with the new.
  Reset();
  return Decoder(data).Run(*this);
}

}  // namespace corvel::proto
