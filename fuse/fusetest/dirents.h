// Reads back a READDIR or READDIRPLUS reply as the kernel would: the names in order and, for
// READDIRPLUS, the entry record in front of each.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "fuse/types.h"

namespace norvak::fuse::fusetest {

inline std::vector<std::string> DirentNames(std::span<const uint8_t> reply, bool plus,
                                            std::vector<EntryOut>* entries = nullptr) {
  std::vector<std::string> names;
  size_t at = 0;
  while (at < reply.size()) {
    if (plus) {
      EntryOut e;
      std::memcpy(&e, reply.data() + at, sizeof e);
      if (entries != nullptr) entries->push_back(e);
      at += sizeof e;
    }
    struct {
      uint64_t ino, off;
      uint32_t namelen, typ;
    } d;
    std::memcpy(&d, reply.data() + at, sizeof d);
    names.emplace_back(reinterpret_cast<const char*>(reply.data() + at + sizeof d), d.namelen);
    at += sizeof d + ((d.namelen + 7) & ~size_t(7));
  }
  return names;
}

}  // namespace norvak::fuse::fusetest
