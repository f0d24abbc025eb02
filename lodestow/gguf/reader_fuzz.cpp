// GGUF headers as a pulled or local weights file holds them.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lodestow/gguf/model.h"
#include "lodestow/gguf/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::lodestow::gguf;
  auto f = Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!f.ok()) return 0;
  if (f->DataOffset % f->Alignment != 0) std::abort();
  for (const auto& t : f->Tensors) {
    if (t.Dims.size() > kMaxDims) std::abort();
  }
  (void)ConfigFromFile(*f);
  return 0;
}
