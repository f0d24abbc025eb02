// Request and answer bodies as the rewriters' JSON tree reads them: an unchanged tree must
// give back the text it was read from, and a changed one must read again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/pkg/proxy/jsonedit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using norvak::proxy::jsonedit::Value;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = Value::Parse(text);
  if (!v.ok()) return 0;
  std::string out = v->Serialize();
  if (text.find(out) == std::string_view::npos) abort();
  if (v->IsObject()) {
    v->SetField("Labels", Value::Object());
    if (!Value::Parse(v->Serialize()).ok()) abort();
  }
  return 0;
}
