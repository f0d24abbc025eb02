// Answers of a port service: a list that decodes must encode and decode to the same records,
// and a refusal body never crashes the decoder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/pkg/tunnelry/tunnelry/tunnelry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::tunnelry;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  DecodeExposeError(in).IgnoreError();  // only its safety is checked
  auto list = DecodeList(in);
  if (!list.ok()) return 0;
  std::string again = "[";
  for (size_t i = 0; i < list->size(); ++i) {
    auto one = EncodeRecord((*list)[i]);
    if (!one.ok()) return 0;  // a record whose mode does not encode
    if (i) again += ",";
    again += *one;
  }
  again += "]";
  auto back = DecodeList(again);
  if (!back.ok() || *back != *list) abort();
  return 0;
}
