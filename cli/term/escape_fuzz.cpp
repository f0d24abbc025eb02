// Detach keys come from the user's configuration file and command line; the input from a terminal.
#include <cstdint>
#include <string>

#include "cli/term/escape.h"

// The first line of the data is the key description and the rest is the input; without a newline
// the whole data serves as both. Descriptions that do not parse fall back to a fixed two-byte
// sequence, so the proxy is exercised either way.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  const size_t nl = in.find('\n');
  auto keys = norvak::cli::term::ToBytes(in.substr(0, nl));
  const std::string input = nl == std::string::npos ? in : in.substr(nl + 1);
  size_t at = 0;
  // Reads of varying sizes so that sequences straddle reads.
  norvak::cli::term::EscapeProxy proxy(keys.ok() ? *keys : std::string("\x10\x11"),
                                       [&](char* p, size_t n) -> norvak::base::Partial<size_t> {
                                         if (at >= input.size()) return {0, norvak::base::ErrEOF};
                                         // Hands out at most one to three bytes, depending on the
                                         // position, and never more than was asked for or is left.
                                         const size_t k = std::min({n, input.size() - at, at % 3 + 1});
                                         std::copy_n(input.data() + at, k, p);
                                         at += k;
                                         return {k, {}};
                                       });
  char buf[4];
  std::string out;
  for (int i = 0; i < 10000; ++i) {
    auto [n, err] = proxy.Read(buf, (i % 4) + 1);
    // Checked before the append, which would otherwise read past the four-byte buffer.
    if (n > 4) __builtin_trap();
    out.append(buf, n);
    if (err) break;
  }
  // The proxy may withhold bytes but must not invent or repeat any.
  if (out.size() > input.size()) __builtin_trap();
  return 0;
}
