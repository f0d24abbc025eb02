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
  FileWriter w(
      "/none",
      [](const std::string&, const std::string&) -> norvak::base::Result<std::shared_ptr<SourceFile>> {
        return std::shared_ptr<SourceFile>(std::make_shared<nullFile>());
      },
      [](const norvak::errordef::DesktopError&) {});
  // As the conversation reads the ring: one entry a line.
  std::string_view rest(in);
  for (int i = 0; i < 64 && !rest.empty(); i++) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    LogEntry e;
    if (norvak::base::json::Unmarshal(line, e)) continue;
    w.Handle(e);
  }
  (void)StripEscapes(in);
  return 0;
}
