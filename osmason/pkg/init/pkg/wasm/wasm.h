// The WebAssembly runtime shims of the container runtime: installed from a container image
// into a folder that records which image it holds, and removed again.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "osmason/pkg/init/pkg/wasm/image.h"

namespace norvak::osmason::init::wasm {

inline constexpr const char* kRuntimesDir = "/var/lib/wasm/runtimes";
// The folder's record of the image it holds.
inline constexpr const char* kMarker = ".ref";

// Copies the regular files of the image's linux/amd64 layers into target (which must
// exist), unless its marker names this image already. The reference must be pinned by a
// sha256 digest; every manifest and layer is checked against it. Names that are absolute,
// hold "..", or lead through a link are refused.
base::Error InstallRuntimes(const base::Context& ctx, const std::string& image, const std::string& target,
                            const FetchFunc& fetch = Remote());

// Empties target (the folder stays) when its marker names this image; otherwise nothing.
base::Error UninstallRuntimes(const std::string& image, const std::string& target);

}  // namespace norvak::osmason::init::wasm
