// Patterns the command line tells remote build contexts by.
#pragma once

#include "base/regex.h"

namespace norvak::cli::urlutil {

// A URL path that ends in ".git", with or without a "#" fragment after it; compiled on first use.
const base::Regexp& urlPathWithFragmentSuffix();

}  // namespace norvak::cli::urlutil
