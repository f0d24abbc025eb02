// An answer stream as the agent loop reads it: its lines, their data and the chunk each carries.
#include <cstdint>
#include <string>

#include "askmate/ask/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::askmate::ask;
  auto body = norvak::httpclient::StringBody(std::string(reinterpret_cast<const char*>(data), size));
  LineReader lines(*body);
  while (true) {
    auto line = lines.Next();
    if (!line.ok() || !*line) break;
    auto payload = DataOf(**line);
    if (!payload) continue;
    auto chunk = DecodeChunk(*payload);
    if (chunk.ok()) norvak::base::json::Marshal(*chunk).IgnoreError();  // sent on as the loop does
  }
  return 0;
}
