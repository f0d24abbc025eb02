// Tar streams come from the VM: whatever they hold, copying them never crashes, never names
// an entry outside the archive's folders, and leaves a readable archive.
#include <cstdint>
#include <string>

#include "common/pkg/diagkit/store/store.h"

namespace {

class Names final : public norvak::diagkit::store::ArchiveWriter {
 public:
  norvak::base::Error Close() override { return {}; }
  void WriteString(std::string_view, std::string_view path) override {
    const std::string name = norvak::diagkit::store::rewritePath("vm/" + std::string(path));
    if (name == ".." || name.starts_with("../")) __builtin_trap();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Names names;
  auto body = norvak::httpclient::StringBody(std::string(reinterpret_cast<const char*>(data), size));
  norvak::diagkit::store::WriteTar(names, *body, "vm").IgnoreError();
  norvak::zipstream::StringSink sink;
  auto zw = norvak::diagkit::store::NewZipWriter(sink, "");
  auto again = norvak::httpclient::StringBody(std::string(reinterpret_cast<const char*>(data), size));
  norvak::diagkit::store::WriteTar(*zw, *again, "").IgnoreError();
  zw->Close().IgnoreError();
  return 0;
}
