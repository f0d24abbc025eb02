// The plain credential file as any program may have left it in the user's home folder.
#include <cstdint>
#include <string>

#include "common/pkg/norvak-credential-desktop/credentials.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  auto auths = norvak::credentialdesktop::parseAuths(in);
  if (!auths.ok()) return 0;
  // Reading is a function of the bytes alone.
  auto again = norvak::credentialdesktop::parseAuths(in);
  if (!again.ok() || *again != *auths) __builtin_trap();
  return 0;
}
