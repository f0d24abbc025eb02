/*
 * Answers look-ups of CPU and memory pairs by size class, and of whole engine descriptions by
 * type, from one set of fixed tables. The type table is assembled from the two size tables, so a
 * size's figures are written once and reach each type of that size. The three public look-ups
 * share one search helper and hand out copies, so a caller can change its result without touching
 * the tables.
 */
#include "cadenza/pkg/apis/cadenza/v1alpha1/engine.h"

#include <map>
#include <utility>

#include "base/format.h"
#include "base/no_destructor.h"
#include "common/pkg/protosupport/protosupport.h"

namespace norvak::cadenza::v1alpha1 {

namespace {

ConfigResource Pair(const char* request, const char* limit) {
  ConfigResource r;
  r.set_request(request);
  r.set_limit(limit);
  return r;
}

struct Tables {
  // The transparent comparator lets find take a string_view key without building a std::string
  // first.
  std::map<EngineSize, ConfigResource, std::less<>> cpuResourcesBySize;
  std::map<EngineSize, ConfigResource, std::less<>> memoryResourcesBySize;
  std::map<EngineType, EngineConfigSpec, std::less<>> engineSpecsByType;

  // The two size tables must be filled before the type loop, which reads them.
  Tables() {
    cpuResourcesBySize = {{"small", Pair("1", "2")}, {"standard", Pair("2", "4")}, {"large", Pair("4", "8")}};
    memoryResourcesBySize = {
        {"small", Pair("2Gi", "4Gi")}, {"standard", Pair("4Gi", "8Gi")}, {"large", Pair("8Gi", "16Gi")}};
    // Each type takes copies of its size class's pairs; only the AI/ML type asks for a GPU.
    struct Entry {
      const char *type, *size, *arch;
      bool gpu;
    };
    // For example, "aiml-amd64" names size "large", so it gets CPUs 4/8 and memory 8Gi/16Gi, plus
    // GPUs 1/1 from its flag.
    static constexpr Entry kTypes[] = {
        {"small-amd64", "small", "amd64", false},       {"small-arm64", "small", "arm64", false},
        {"standard-amd64", "standard", "amd64", false}, {"standard-arm64", "standard", "arm64", false},
        {"large-amd64", "large", "amd64", false},       {"large-arm64", "large", "arm64", false},
        {"aiml-amd64", "large", "amd64", true},
    };
    for (const auto& e : kTypes) {
      // at() throws std::out_of_range for an unknown key, so a size named in kTypes must be
      // present in both size tables, or the first look-up fails while building them.
      engineSpecsByType.emplace(e.type, EngineConfigSpec(e.size, e.arch, e.type, cpuResourcesBySize.at(e.size),
                                                         memoryResourcesBySize.at(e.size),
                                                         e.gpu ? Pair("1", "1") : ConfigResource()));
    }
  }
};

// Built once, before the first look-up, and never changed afterwards.
const Tables& tables() {
  static const base::NoDestructor<Tables> t;
  return *t;
}

template <typename Map>
base::Result<typename Map::mapped_type> Find(const Map& m, std::string_view key, const char* what) {
  auto it = m.find(key);
  if (it == m.end()) return base::Errorf("invalid engine %s: %s", what, key);
  return it->second;
}

}  // namespace

EngineConfigSpec::EngineConfigSpec(EngineSize size, EngineArch arch, EngineType type, ConfigResource cpus,
                                   ConfigResource mem, ConfigResource gpus)
    : eSize_(std::move(size)),
      eArch_(std::move(arch)),
      eType_(std::move(type)),
      cpus_(std::move(cpus)),
      mem_(std::move(mem)),
      gpus_(std::move(gpus)) {}

void EngineConfigSpec::Reset() { *this = EngineConfigSpec(); }

base::Error EngineConfigSpec::Unmarshal(std::string_view data) {
  ::io::norvak::cadenza::pkg::apis::cadenza::v1alpha1::EngineConfigSpec wire;
  // Decoding goes into a local message that is then dropped; only the error leaves this method, so
  // this object is unchanged on success and on failure.
  return protosupport::Unmarshal(data, wire);
}

bool operator==(const EngineConfigSpec& a, const EngineConfigSpec& b) {
  // Protobuf messages have no operator==, so the three resource pairs go through
  // protosupport::Equal while the texts compare directly.
  return a.eSize_ == b.eSize_ && a.eArch_ == b.eArch_ && a.eType_ == b.eType_ &&
         protosupport::Equal(&a.cpus_, &b.cpus_) && protosupport::Equal(&a.mem_, &b.mem_) &&
         protosupport::Equal(&a.gpus_, &b.gpus_);
}

base::Result<ConfigResource> GetCpuResourcesBySize(std::string_view size) {
  return Find(tables().cpuResourcesBySize, size, "size");
}

base::Result<ConfigResource> GetMemoryResourcesBySize(std::string_view size) {
  return Find(tables().memoryResourcesBySize, size, "size");
}

base::Result<EngineConfigSpec> GetEngineSpecByType(std::string_view type) {
  return Find(tables().engineSpecsByType, type, "type");
}

}  // namespace norvak::cadenza::v1alpha1
