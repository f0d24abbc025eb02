// Upload URLs: an accepted one is https and its host lies inside the provider's domain by
// whole labels, whatever else the text holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/url.h"
#include "common/cmd/corehost/internal/handlers/volumebackup/volumebackup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::corehost::handlers::volumebackup;
  if (size == 0) return 0;
  static const char* kTypes[] = {"aws", "azure", "gcp"};
  const std::string type = kTypes[data[0] % 3];
  const std::string url(reinterpret_cast<const char*>(data) + 1, size - 1);
  const CloudDomains d;
  if (checkCloudURL(d, type, url)) return 0;
  auto u = norvak::base::ParseURL(url);
  if (!u.ok() || u->Scheme != "https") abort();
  const std::string host = u->Hostname();
  const std::string domain = type == "aws" ? d.aws : type == "azure" ? d.azure : d.gcp;
  if (host != domain && !host.ends_with("." + domain)) abort();
  return 0;
}
