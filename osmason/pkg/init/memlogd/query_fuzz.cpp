// What a reader of the query socket sends (one request, then acknowledgements), and what a
// daemon writes into its log stream (cut into messages). Neither may crash the ring or give
// a message longer than the limit or holding a line end.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "osmason/pkg/init/memlogd/memlogd.h"

using namespace norvak::osmason::init::memlogd;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  size_t pos = 0;
  norvak::base::json::Decoder dec([&](char* buf, size_t cap) -> norvak::base::Result<size_t> {
    size_t n = std::min(cap, std::min<size_t>(7, in.size() - pos));  // small reads: values cross them
    std::copy_n(in.data() + pos, n, buf);
    pos += n;
    return n;
  });
  Request req;
  if (!DecodeRequest(dec, req)) {
    Ack ack;
    for (int i = 0; i < 10000 && !DecodeAck(dec, ack); i++) {
    }
  }

  LineSplitter lines(64);
  auto check = [](const std::string& m) {
    if (m.size() > 64 || m.find('\n') != std::string::npos) std::abort();
  };
  size_t half = in.size() / 2;
  lines.Feed(in.substr(0, half), check);
  lines.Feed(in.substr(half), check);
  if (lines.Pending()) check(lines.Take());
  return 0;
}
