// Conditions of the appcast as the update host may write them: compiling and evaluating never
// fail on their text.
#include <cstdint>
#include <string>

#include "common/cmd/corehost/internal/update/expr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::corehost::update::expr;
  auto e = Expression::Compile(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!e.ok()) return 0;
  e->Evaluate({{"BuildNumber", int64_t(22631)}, {"EditionID", std::string("Core")}, {"Core", std::string("Core")}})
      .IgnoreError();
  return 0;
}
