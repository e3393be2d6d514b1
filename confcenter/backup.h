#pragma once

// The local copy of the caches: every namespace with all its pairs, in an
// encoding of our own in which any name, key and value (empty, with line
// breaks, any bytes) comes back exactly.
//
//   "TWCB" 0x01, then u64 namespace count; per namespace: text name, u64 pair
//   count, per pair: text key, text value. A text is a u64 length and its
//   bytes; every u64 is little-endian.

#include <map>
#include <string>
#include <string_view>

#include "confcenter/conf.h"
#include "platform/base/error.h"

namespace tillwork::confcenter {

using Snapshot = std::map<std::string, std::map<std::string, std::string>>;

std::string EncodeBackup(const Snapshot& snapshot);
[[nodiscard]] base::Result<Snapshot> DecodeBackup(std::string_view bytes);

// ".<AppID>_<Cluster>", in the working directory.
std::string BackupFileName(const Conf& conf);

// Replaces the file whole with the bytes, readable by the owner only (0600):
// written to a temporary file in the same folder and renamed over the old one,
// so a failure at any point leaves the old file (or none) in place.
[[nodiscard]] base::Status WriteWholeFile(const std::string& path, std::string_view bytes);
// "open <path>: <reason>" or "read <path>: <reason>" on failure.
[[nodiscard]] base::Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace tillwork::confcenter
