// Durations, booleans and times as settings, flags and peers write them.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/time.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::base;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto d = ParseDuration(in); d.ok()) {
    // What a duration prints, it reads back exactly.
    auto back = ParseDuration(FormatDuration(*d));
    if (!back.ok() || *back != *d) std::abort();
  }
  ParseBool(in).IgnoreError();
  if (auto t = ParseRFC3339(in); t.ok()) {
    (void)FormatRFC3339Nano(*t);
    (void)FormatRFC3339(*t);
  }
  // The first line is the layout, the rest the value.
  const size_t nl = in.find('\n');
  if (nl != std::string_view::npos) ParseInZone(in.substr(0, nl), in.substr(nl + 1), 3600).IgnoreError();
  return 0;
}
