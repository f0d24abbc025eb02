// What addonward's tests share: reading a file back and laying extension images into the
// registry stand-in.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/format.h"
#include "registry/remote/remote.h"
#include "standins/registry/registry.h"

namespace norvak::addonward::admin::testing {

inline std::string Read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// An index of linux/amd64 and linux/arm64 images, each of one 300-byte layer, created at
// 2024-01-02T03:04:05Z, whose configurations carry these labels (JSON; "null" for none).
inline void PushImage(standins::registry::Server& reg, const std::string& repo, const std::string& tag,
                      const std::string& labels) {
  namespace rr = ::norvak::registry::remote;
  std::string entries;
  for (const char* arch : {"amd64", "arm64"}) {
    const std::string config = R"({"created":"2024-01-02T03:04:05Z","config":{"Labels":)" + labels + "}}";
    const std::string cd = reg.PutBlob(repo, config);
    const std::string m = base::Sprintf(
        R"({"schemaVersion":2,"mediaType":"%s","config":{"mediaType":"application/vnd.oci.image.config.v1+json",)"
        R"("size":%d,"digest":"%s"},"layers":[{"mediaType":"application/vnd.oci.image.layer.v1.tar+gzip",)"
        R"("size":300,"digest":"sha256:%s"}]})",
        rr::kMediaTypeOCIManifest, config.size(), cd, std::string(64, 'c'));
    const std::string d = reg.PutManifest(repo, std::string("m-") + arch + tag, std::string(rr::kMediaTypeOCIManifest), m);
    if (!entries.empty()) entries += ",";
    entries += base::Sprintf(R"({"mediaType":"%s","digest":"%s","size":%d,"platform":{"os":"linux","architecture":"%s"}})",
                             rr::kMediaTypeOCIManifest, d, m.size(), arch);
  }
  reg.PutManifest(repo, tag, std::string(rr::kMediaTypeOCIIndex), R"({"schemaVersion":2,"manifests":[)" + entries + "]}");
}

}  // namespace norvak::addonward::admin::testing
