// A request of the credential-helper protocol as any program may send it on standard input:
// the first byte picks the verb, the rest is the request, answered from a plain file store.
#include <unistd.h>

#include <cstdint>
#include <string>

#include "common/pkg/norvak-credential-desktop/serve.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const verbs[] = {"store", "get", "erase", "list"};
  static const std::string file = "/tmp/norvak-serve-fuzz-" + std::to_string(::getpid()) + ".json";
  auto store = norvak::credentialdesktop::NewPlaintext(file);
  std::string request(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto answer = norvak::credentialdesktop::Serve(*store, verbs[data[0] % 4], request);
  // Every failure says why.
  if (!answer.ok && answer.out.empty()) __builtin_trap();
  ::unlink(file.c_str());
  return 0;
}
