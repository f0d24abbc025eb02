// A reader of GGUF weight files: the header, the metadata key-values and the tensor records,
// read through a read-only mapping so that the tensor data is never touched. Every count and
// length is checked against what is left of the file before anything is allocated.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace norvak::lodestow::gguf {

enum class ValueType : uint32_t {
  Uint8 = 0, Int8 = 1, Uint16 = 2, Int16 = 3, Uint32 = 4, Int32 = 5, Float32 = 6, Bool = 7,
  String = 8, Array = 9, Uint64 = 10, Int64 = 11, Float64 = 12,
};

// An array value: its element type and length. The elements are skipped, not kept, since
// vocabularies run to hundreds of thousands of entries that nothing here reads.
struct ArrayValue {
  ValueType Type = ValueType::Uint8;
  uint64_t Count = 0;
};
using Value = std::variant<uint64_t, int64_t, double, bool, std::string, ArrayValue>;

struct TensorInfo {
  std::string Name;
  std::vector<uint64_t> Dims;
  uint32_t Type = 0;  // the ggml element type
  uint64_t Offset = 0;
};

struct File {
  uint32_t Version = 0;
  std::map<std::string, Value> Metadata;
  std::vector<TensorInfo> Tensors;
  uint64_t Alignment = 32;
  // Where the tensor data starts: after the tensor records, padded to the alignment.
  uint64_t DataOffset = 0;
  uint64_t FileSize = 0;

  // The text of a string value, or nothing.
  const std::string* String(const std::string& key) const;
  // An unsigned or non-negative integer value, or nothing.
  std::optional<uint64_t> Unsigned(const std::string& key) const;
};

inline constexpr uint32_t kMaxDims = 4;
inline constexpr uint32_t kMaxArrayDepth = 4;

// Parses the header, metadata and tensor records of a whole file's bytes (the mapping).
base::Result<File> Parse(std::string_view bytes);
// Maps the file read-only and parses it; only the pages of the header region are read.
base::Result<File> ReadFile(const std::string& path);

}  // namespace norvak::lodestow::gguf
