// Image references as users, files and registries write them.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engineclient/reference/reference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::engineclient::reference;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  for (auto parse : {&ParseNormalizedNamed, &ParseAnyReference}) {
    auto ref = parse(in);
    if (!ref.ok()) continue;
    // A normalised reference reads back as itself.
    const std::string text = ref->String();
    auto again = parse(text);
    if (!again.ok() || again->String() != text) std::abort();
    (void)FamiliarName(*ref);
    (void)TagNameOnly(*ref).String();
  }
  return 0;
}
