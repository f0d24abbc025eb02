// VHDX files as a user's disk feeds them: the metadata reader over any file. The input is a
// sparse file: records of a 4-byte little-endian offset, a 2-byte length and that many bytes,
// laid over zeros (so that small inputs reach the tables far into a real file).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/pkg/windows/vhdx/vhdx.h"

namespace {

struct Patch {
  uint64_t offset;
  std::string bytes;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::windows::vhdx;
  std::vector<Patch> patches;
  uint64_t end = 0;
  for (size_t i = 0; i + 6 <= size;) {
    const uint64_t offset = data[i] | data[i + 1] << 8 | data[i + 2] << 16 | uint64_t{data[i + 3]} << 24;
    size_t n = data[i + 4] | data[i + 5] << 8;
    i += 6;
    n = std::min(n, size - i);
    patches.push_back({offset, std::string(reinterpret_cast<const char*>(data + i), n)});
    end = std::max(end, offset + n);
    i += n;
  }
  ReadAt read = [&](uint64_t offset, size_t n) -> norvak::base::Result<std::string> {
    if (n > 65536) std::abort();  // the reader never asks for more than a table
    if (offset >= end) return std::string();
    std::string out(std::min<uint64_t>(n, end - offset), '\0');
    for (const Patch& p : patches) {
      for (size_t k = 0; k < p.bytes.size(); k++) {
        const uint64_t at = p.offset + k;
        if (at >= offset && at < offset + out.size()) out[at - offset] = p.bytes[k];
      }
    }
    return out;
  };
  auto info = readVirtualDiskInfo(read);
  if (!info.ok() && info.error().Message() != "invalid vhdx file") std::abort();
  if (info.ok()) (void)IdentifierText(info->ID);
  return 0;
}
