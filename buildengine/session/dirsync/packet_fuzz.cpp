// Packets of a folder's transfer as a peer sends them: the decoder accepts or refuses any bytes,
// what it accepts keeps its meaning through another encoding, and no name it lets through, in
// a batch or alone, is unclean.
#include <cstdint>
#include <string>

#include "buildengine/session/dirsync/dirsync.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::buildengine::session::dirsync;
  auto p = DecodePacket(std::string(reinterpret_cast<const char*>(data), size));
  if (!p.ok()) return 0;
  auto again = DecodePacket(p->SerializeAsString());
  if (!again.ok() || again->SerializeAsString() != p->SerializeAsString()) __builtin_trap();
  auto unclean = [](const Packet& q) { return q.type() == Packet::STAT && q.has_stat() && CheckPath(q.stat().path()); };
  if (unclean(*p)) __builtin_trap();
  if (p->type() == Packet::BATCH) {
    for (const auto& q : p->packets()) {
      if (q.type() == Packet::BATCH || unclean(q)) __builtin_trap();
    }
  }
  return 0;
}
