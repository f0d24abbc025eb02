// The capture ring of a link: the first bytes of the last frames the switch passed, kept in
// buffers allocated up front so that recording never allocates.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace norvak::corehost::usernet {

class PacketRing {
 public:
  PacketRing(int size, int snaplen);
  // Clears and arms the ring; a ring that records keeps what it has.
  void Init();
  void MarkAsStale();
  bool IsReady();
  void Write(std::span<const uint8_t> frame);
  // The ring as a pcap file, from the slot where recording began.
  base::Error Export(std::string& out);

 private:
  struct Slot {
    std::vector<uint8_t> data;
    int len = 0;
    int actualLen = 0;
    base::Time stamp{};
  };
  std::mutex m_;
  std::vector<Slot> slots_;
  size_t pos_ = 0, first_ = 0;
  bool ready_ = false;
  int snaplen_;
};

}  // namespace norvak::corehost::usernet
