// The feature configuration file as askmate reads it: a text that decodes must save as a text
// that decodes to the same features.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "askmate/config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::askmate::config;
  auto c = Parse(std::string(reinterpret_cast<const char*>(data), size));
  if (!c.ok()) return 0;
  for (const auto& f : c->Features) c->GetFeature(f.Name);
  auto saved = norvak::base::json::Marshal(*c);
  if (!saved.ok()) std::abort();
  auto again = Parse(*saved);
  if (!again.ok() || again->Version != c->Version || again->Features.size() != c->Features.size()) std::abort();
  for (size_t i = 0; i < c->Features.size(); i++) {
    if (again->Features[i].Name != c->Features[i].Name || again->Features[i].Enabled != c->Features[i].Enabled) std::abort();
  }
  return 0;
}
