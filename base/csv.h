// One record of comma-separated values, as Go's encoding/csv reads it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace norvak::base {

// The first record with sep between fields: double-quoted fields, "" for a quote inside one, the
// record ending at a line break outside quotes; blank lines before it are skipped. No record at
// all is the error "EOF"; others read "parse error on line N, column M: ...".
Result<std::vector<std::string>> ReadCSVRecord(std::string_view in, char sep = ',');

}  // namespace norvak::base
