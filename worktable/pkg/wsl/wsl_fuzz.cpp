// `wsl -l --running` listings as the WSL command prints them.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/strings.h"
#include "worktable/pkg/wsl/wsl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::worktable::wsl;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string text = DecodeListing(in);
  // Whatever the bytes, the text is valid UTF-8, and only a text with the mark lists a default.
  if (!norvak::base::ValidUTF8(text)) std::abort();
  if (ListsDefault(text) && !norvak::base::Contains(text, " (Default)")) std::abort();
  return 0;
}
