// The terminal's passphrase prompt for trust keys: asked on the output, read from the input
// without echo when the input is a terminal. A new key's passphrase is asked twice.
#pragma once

#include "registry/trust/trust.h"

namespace norvak::registry::trust {

// Prompts on out_fd, reads lines from in_fd. The passphrase is never written anywhere.
PassphraseRetriever PromptRetriever(int in_fd, int out_fd);

}  // namespace norvak::registry::trust
