// Writes small GGUF version 3 files for tests and benchmarks: no weights can be fetched here,
// so every model a test uses is made by this.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace norvak::lodestow::gguf::testing {

struct Tensor {
  std::string name;
  std::vector<uint64_t> dims;
  uint32_t type = 0;  // F32
};

struct Spec {
  std::optional<std::string> architecture = "llama";
  std::optional<uint32_t> fileType = 1;
  std::vector<std::pair<std::string, std::string>> strings;  // further string keys
  std::vector<Tensor> tensors = {{"blk.0.attn_q.weight", {8, 8}, 0}, {"output.weight", {8, 4}, 0}};
  // Tensor data bytes after the header (each tensor's elements as 4-byte values when 0).
  std::optional<uint64_t> dataBytes;
};

inline std::string Bytes(const Spec& s) {
  std::string out = "GGUF";
  auto u32 = [&](uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
  auto u64 = [&](uint64_t v) { out.append(reinterpret_cast<const char*>(&v), 8); };
  auto str = [&](const std::string& v) {
    u64(v.size());
    out += v;
  };
  u32(3);
  u64(s.tensors.size());
  std::vector<std::pair<std::string, std::string>> strings = s.strings;
  if (s.architecture) strings.insert(strings.begin(), {"general.architecture", *s.architecture});
  u64(strings.size() + (s.fileType ? 1 : 0) + 1);
  for (const auto& [k, v] : strings) {
    str(k);
    u32(8);
    str(v);
  }
  if (s.fileType) {
    str("general.file_type");
    u32(4);
    u32(*s.fileType);
  }
  str("tokenizer.ggml.tokens");  // an array, as every real file has one
  u32(9);
  u32(8);
  u64(3);
  for (const char* t : {"<s>", "</s>", "hello"}) str(t);
  uint64_t offset = 0, data = 0;
  for (const auto& t : s.tensors) {
    str(t.name);
    u32(static_cast<uint32_t>(t.dims.size()));
    uint64_t n = 1;
    for (uint64_t d : t.dims) {
      u64(d);
      n *= d;
    }
    u32(t.type);
    u64(offset);
    offset += n * 4;
    data += n * 4;
  }
  while (out.size() % 32) out.push_back('\0');
  out.append(s.dataBytes.value_or(data), '\x01');
  return out;
}

inline void Write(const std::string& path, const Spec& s = {}) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << Bytes(s);
}

}  // namespace norvak::lodestow::gguf::testing
