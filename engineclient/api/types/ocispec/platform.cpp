#include "engineclient/api/types/ocispec/ocispec.h"

#include <algorithm>
#include <cctype>

namespace norvak::engineclient::api::types::ocispec {

Platform Normalize(Platform p) {
  std::transform(p.OS.begin(), p.OS.end(), p.OS.begin(), [](unsigned char ch) { return std::tolower(ch); });
  std::string& a = p.Architecture;
  std::transform(a.begin(), a.end(), a.begin(), [](unsigned char ch) { return std::tolower(ch); });
  if (a == "x86_64" || a == "x86-64" || a == "amd64") {
    a = "amd64";
    if (p.Variant == "v1") p.Variant.clear();
  } else if (a == "i386") {
    a = "386";
    p.Variant.clear();
  } else if (a == "aarch64" || a == "arm64") {
    a = "arm64";
    if (p.Variant == "8" || p.Variant == "v8") p.Variant.clear();
  } else if (a == "armhf") {
    a = "arm";
    p.Variant = "v7";
  } else if (a == "armel") {
    a = "arm";
    p.Variant = "v6";
  } else if (a == "arm") {
    if (p.Variant.empty() || p.Variant == "7") p.Variant = "v7";
    else if (p.Variant == "5" || p.Variant == "6" || p.Variant == "8") p.Variant = "v" + p.Variant;
  }
  return p;
}

Platform DefaultPlatform() {
  Platform p;
  p.OS = "linux";
#if defined(__aarch64__)
  p.Architecture = "arm64";
#elif defined(__arm__)
  p.Architecture = "arm";
#elif defined(__i386__)
  p.Architecture = "386";
#else
  p.Architecture = "amd64";
#endif
  return Normalize(std::move(p));
}

}  // namespace norvak::engineclient::api::types::ocispec
