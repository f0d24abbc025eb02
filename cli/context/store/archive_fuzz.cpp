// Context archives sent for import (tar or zip): whatever is accepted files only names that
// stay inside the context's folders, and exports again to an archive that imports the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cli/context/store/archive.h"

namespace {

using namespace norvak;
using namespace norvak::cli::context::store;

// The store in memory: the fuzzer runs far too many imports for files on disk.
class memStore : public Store {
 public:
  base::Error CreateOrUpdate(const Metadata& meta) override {
    meta_ = meta;
    return {};
  }
  base::Result<Metadata> GetMetadata(std::string_view) override {
    if (!meta_) return base::Error::New("context not found");
    return *meta_;
  }
  StorageInfo GetStorageInfo(std::string_view) override { return {}; }
  base::Result<std::string> GetTLSData(std::string_view, std::string_view ep, std::string_view file) override {
    return tls_.Endpoints.at(std::string(ep)).Files.at(std::string(file));
  }
  base::Result<std::vector<Metadata>> List() override { return std::vector<Metadata>{}; }
  base::Result<std::map<std::string, EndpointFiles>> ListTLSFiles(std::string_view) override {
    std::map<std::string, EndpointFiles> r;
    for (const auto& [ep, data] : tls_.Endpoints)
      for (const auto& [file, bytes] : data.Files) r[ep].push_back(file);
    return r;
  }
  base::Error Remove(std::string_view) override { return {}; }
  base::Error ResetEndpointTLSMaterial(std::string_view, std::string_view, const EndpointTLSData*) override { return {}; }
  base::Error ResetTLSMaterial(std::string_view, const ContextTLSData* data) override {
    tls_ = *data;
    return {};
  }
  std::optional<Metadata> meta_;
  ContextTLSData tls_;
};

bool climbs(std::string_view name) {
  if (name.empty()) return true;
  size_t at = 0;
  for (;;) {
    size_t slash = name.find('/', at);
    std::string_view part = name.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (part.empty() || part == "." || part == "..") return true;
    if (slash == std::string_view::npos) return false;
    at = slash + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  memStore first;
  auto in = httpclient::StringBody(std::string(reinterpret_cast<const char*>(data), size));
  if (Import("fuzzed", first, *in)) return 0;
  if (!first.meta_ || first.meta_->Name != "fuzzed") std::abort();
  for (const auto& [ep, files] : first.tls_.Endpoints) {
    if (climbs(ep) || ep.find('/') != std::string::npos) std::abort();
    for (const auto& [file, bytes] : files.Files)
      if (climbs(file) || file.find('\\') != std::string::npos) std::abort();
  }
  memStore second;
  auto stream = Export("fuzzed", first);
  if (auto err = Import("again", second, *stream)) std::abort();
  if (auto err = stream->Close()) std::abort();
  if (second.tls_.Endpoints.size() != first.tls_.Endpoints.size()) std::abort();
  for (const auto& [ep, files] : first.tls_.Endpoints)
    if (second.tls_.Endpoints[ep].Files != files.Files) std::abort();
  return 0;
}
