// Stored values as a store file may hold them, whatever wrote it: decoding either record
// never fails worse than an error.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json.h"
#include "osmason/pkg/common/jfs/db/db.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  norvak::osmason::common::jfs::db::StoredSecret s;
  norvak::base::json::Unmarshal(in, s).IgnoreError();
  norvak::osmason::common::jfs::db::StoredPolicy p;
  norvak::base::json::Unmarshal(in, p).IgnoreError();
  return 0;
}
