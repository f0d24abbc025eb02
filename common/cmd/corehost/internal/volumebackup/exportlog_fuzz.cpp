// The export log file as a restart reads it: whatever it holds, a table that reads back as
// itself once written, or an error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "common/cmd/corehost/internal/volumebackup/exportlog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::corehost::volumebackup;
  auto table = DecodeExportLogs(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!table.ok()) return 0;
  auto text = norvak::base::json::Marshal(*table);
  if (!text.ok()) abort();
  auto again = DecodeExportLogs(*text);
  if (!again.ok() || *again != *table) abort();
  return 0;
}
