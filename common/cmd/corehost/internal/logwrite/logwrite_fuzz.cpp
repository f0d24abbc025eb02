// The VM's log ring feeds a stream of entries; every entry lands in a file and a crash detector.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "common/cmd/corehost/internal/logwrite/logwrite.h"

namespace {
class nullFile : public norvak::corehost::logwrite::SourceFile {
 public:
  norvak::base::Partial<size_t> Write(std::string_view p) override { return {p.size(), {}}; }
  norvak::base::Error Close() override { return {}; }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::corehost::logwrite;
  std::string in(reinterpret_cast<const char*>(data), size);
  size_t pos = 0;
  norvak::base::json::Decoder dec([&](char* buf, size_t cap) -> norvak::base::Result<size_t> {
    size_t n = std::min(cap, in.size() - pos);
    in.copy(buf, n, pos);
    pos += n;
    return n;
  });
  FileWriter w(
      "/none",
      [](const std::string&, const std::string&) -> norvak::base::Result<std::shared_ptr<SourceFile>> {
        return std::shared_ptr<SourceFile>(std::make_shared<nullFile>());
      },
      [](const norvak::errordef::DesktopError&) {});
  for (int i = 0; i < 64; i++) {
    LogEntry e;
    if (dec.Decode(e)) break;
    w.Handle(e);
  }
  (void)StripEscapes(in);
  return 0;
}
