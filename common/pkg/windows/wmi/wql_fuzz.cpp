// Query texts for the WMI stand-in's parser, and the parsed query evaluated over a fixed row.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/pkg/windows/wmi/wql.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto q = norvak::windows::wmi::ParseWQL(std::string_view(reinterpret_cast<const char*>(data), size));
  if (q.ok()) {
    static const norvak::base::json::Any row = {{"Name", "wardhold"}, {"State", "Running"}, {"ProcessID", 42}};
    (void)norvak::windows::wmi::Matches(*q, row);
    (void)norvak::windows::wmi::Project(*q, row);
  }
  return 0;
}
