// The JSON form of enumerators that travel by name: a JSON string holding the name, or the
// number in decimal when the enumeration names no such value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace google::protobuf {
class EnumDescriptor;
}  // namespace google::protobuf

namespace norvak::protosupport {

// The JSON text of v: its name in double quotes, or its decimal number in double quotes.
std::string MarshalJSONEnum(const google::protobuf::EnumDescriptor* d, int32_t v);

// Reads one whole JSON value (never empty): a string must be a name of d; anything else must be
// a JSON number that fits a signed 32-bit integer (null reads as 0), which is not checked
// against d. name stands for the enumeration in failure texts.
base::Result<int32_t> UnmarshalJSONEnum(const google::protobuf::EnumDescriptor* d, std::string_view data,
                                        std::string_view name);

// Reads one JSON value into an enumerator held as current: as UnmarshalJSONEnum, naming the
// enumeration by the text of current, then refusing a number that d does not name.
base::Result<int32_t> UnmarshalJSONEnumValue(const google::protobuf::EnumDescriptor* d, std::string_view data,
                                             int32_t current);

}  // namespace norvak::protosupport
