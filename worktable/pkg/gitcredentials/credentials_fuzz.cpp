// Question lines from a clone container's credential relay.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/strings.h"
#include "worktable/pkg/gitcredentials/credentials.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::worktable::gitcredentials;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  request r = ParseRequest(in);
  if (!CheckRequest(r, "git.example")) {
    // What passes is one of the three operations and names the clone host.
    if (r.Command != "fill" && r.Command != "approve" && r.Command != "reject") std::abort();
    if (!norvak::base::Contains(norvak::base::ToLower(r.Text), "git.example")) std::abort();
  }
  return 0;
}
