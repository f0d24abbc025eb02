// Output of the WSL command, as the runner hands it over in chunks.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "common/pkg/logger/writer.h"
#include "common/pkg/windows/wsl/wslexec/wslexec.h"

namespace {

class Sink : public norvak::logger::Writer {
 public:
  norvak::base::Partial<size_t> Write(std::string_view p) override {
    out.append(p);
    return {p.size(), {}};
  }
  std::string out;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::windows::wsl::wslexec;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto sink = std::make_shared<Sink>();
  auto [n, err] = NewWriter(sink)->Write(in);
  // The count covers the bytes taken in, not those passed on, so it must equal the input size even
  // where an odd last byte is dropped.
  if (err || n != in.size()) std::abort();
  // Whatever was converted is valid UTF-8.
  if (sink->out != in) {
    // Passed-through input may hold any bytes, so output equal to the input goes unchecked.
    for (std::string_view rest = sink->out; !rest.empty();) {
      auto r = norvak::base::DecodeRune(rest);
      // A converted U+FFFD decodes to the same rune but takes three bytes; only size 1 marks a
      // broken byte.
      if (r.rune == norvak::base::kRuneError && r.size == 1) std::abort();
      rest.remove_prefix(r.size);
    }
  }
  (void)FlagSupported(in);
  return 0;
}
