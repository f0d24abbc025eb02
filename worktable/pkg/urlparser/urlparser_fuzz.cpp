// Repository addresses pasted by users.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/strings.h"
#include "worktable/pkg/urlparser/urlparser.h"

namespace {

// A clone address reaches git as an argument: it must never read as an option.
bool safeAddress(std::string_view a) {
  if (a.empty()) return true;
  std::string lower = norvak::base::ToLower(a.substr(0, 8));
  return lower.starts_with("ssh:") || lower.starts_with("http:") || lower.starts_with("https:");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::worktable::urlparser;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  ParsedURL p = ParseURL(in, "s");
  if (!safeAddress(p.RepoURL) || !safeAddress(p.IntoSSHURL().RepoURL)) std::abort();
  (void)p.Escaped();
  return 0;
}
