/*
 * Compiles one pattern on first use and never frees it, so references stay valid.
 */
#include "cli/urlutil/urlutil.h"

namespace norvak::cli::urlutil {

const base::Regexp& urlPathWithFragmentSuffix() {
  static const auto* re = new base::Regexp(base::Regexp::MustCompile(R"(\.git(?:#.+)?$)"));
  return *re;
}

}  // namespace norvak::cli::urlutil
