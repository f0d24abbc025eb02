// The fixed machine sizes and engine types a remote engine is configured from, and the engine
// description that only lives in memory: neither the binary nor the JSON form carries its fields.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "cadenza/pkg/apis/cadenza/v1alpha1/generated.pb.h"

namespace norvak::cadenza::v1alpha1 {

// Texts naming a size class ("small", "standard", "large"), a processor architecture ("amd64",
// "arm64") and an engine type ("small-amd64" … "aiml-amd64"); any text is accepted.
using EngineSize = std::string;
using EngineArch = std::string;
using EngineType = std::string;

using ConfigResource = ::io::norvak::cadenza::pkg::apis::cadenza::v1alpha1::ConfigResource;

class EngineConfigSpec {
 public:
  EngineConfigSpec() = default;
  EngineConfigSpec(EngineSize size, EngineArch arch, EngineType type, ConfigResource cpus, ConfigResource mem,
                   ConfigResource gpus);

  const EngineSize& GetSize() const { return eSize_; }
  const EngineArch& GetArch() const { return eArch_; }
  const EngineType& GetType() const { return eType_; }
  const ConfigResource& GetCpus() const { return cpus_; }
  const ConfigResource& GetMemory() const { return mem_; }
  const ConfigResource& GetGpus() const { return gpus_; }

  void Reset();

  // The record's forms carry none of its fields: zero bytes, "{}", and a text without labels.
  size_t Size() const { return 0; }
  std::string Marshal() const { return {}; }
  size_t MarshalTo(char*) const { return 0; }
  size_t MarshalToSizedBuffer(char*, size_t) const { return 0; }
  // Checks the fields it meets and skips them; what the description holds stays as it was.
  base::Error Unmarshal(std::string_view data);
  std::string String() const { return "&EngineConfigSpec{}"; }

  void DeepCopyInto(EngineConfigSpec& out) const { out = *this; }
  EngineConfigSpec DeepCopy() const { return *this; }

  friend bool operator==(const EngineConfigSpec& a, const EngineConfigSpec& b);

 private:
  EngineSize eSize_;
  EngineArch eArch_;
  EngineType eType_;
  ConfigResource cpus_;
  ConfigResource mem_;
  ConfigResource gpus_;
};

// Look-ups in the fixed tables, by the whole key compared exactly: a copy of the entry, or
// "invalid engine size: <key>" / "invalid engine type: <key>".
base::Result<ConfigResource> GetCpuResourcesBySize(std::string_view size);
base::Result<ConfigResource> GetMemoryResourcesBySize(std::string_view size);
base::Result<EngineConfigSpec> GetEngineSpecByType(std::string_view type);

}  // namespace norvak::cadenza::v1alpha1
