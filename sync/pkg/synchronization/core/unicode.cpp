/*
 * Recomposes a name through utf8proc, copying the library's malloc'ed result before freeing it,
 * and falls back to the given name.
 */
#include "sync/pkg/synchronization/core/unicode.h"

#include <utf8proc.h>

#include <cstdlib>

namespace norvak::sync::core {

std::string ComposeNFC(const std::string& name) {
  utf8proc_uint8_t* composed = utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t*>(name.c_str()));
  if (!composed) return name;
  std::string out(reinterpret_cast<char*>(composed));
  free(composed);
  return out;
}

}  // namespace norvak::sync::core
