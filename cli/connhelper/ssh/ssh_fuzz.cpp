// ssh engine addresses from contexts, settings and the host flag.
#include <cstdint>
#include <string_view>

#include "base/panic.h"
#include "cli/connhelper/ssh/ssh.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto sp = cli::connhelper::ssh::ParseURL(in);
  if (!sp.ok()) return 0;
  // What is accepted names a host, and its arguments end the options before the host, so no
  // part of an address can become an ssh option.
  if (sp->Host.empty()) base::ThrowPanic(base::Error::New("accepted without a host"));
  // The options take their values as the next argument, whatever those look like (a user
  // named "--" is the value of -l, not the end of the options).
  auto args = sp->Args({"norvak"});
  size_t i = 0;
  while (i < args.size() && (args[i] == "-l" || args[i] == "-p")) i += 2;
  if (i >= args.size() || args[i] != "--") base::ThrowPanic(base::Error::New("an option that is not ours"));
  if (i + 1 >= args.size() || args[i + 1] != sp->Host) base::ThrowPanic(base::Error::New("host not after --"));
  return 0;
}
