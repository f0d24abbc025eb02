// Multi-platform images with labels, as an extension's publisher builds them: written as an
// image layout folder and copied into the registry stand-in by skopeo, so the registry holds
// what a real client pushed (its uploads, its index and manifests), not what a test put there.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "standins/registry/registry.h"

namespace norvak::standins::registry {

struct LayoutImage {
  // One linux image per architecture, under one index.
  std::vector<std::string> architectures = {"amd64", "arm64"};
  // The configurations' labels; none: the configurations carry no "Labels" member.
  std::map<std::string, std::string> labels;
  std::string created = "2024-01-02T03:04:05Z";
  // The bytes each layer packs (compressed, with the architecture's name appended).
  std::string layer = "a layer of the image\n";
};

struct Layout {
  // The index's digest: the digest the registry's tag names after a copy that keeps digests.
  std::string indexDigest;
  // Each architecture's layer size as its manifest declares it.
  std::map<std::string, int64_t> layerSizes;
};

// Writes the image into a new layout folder under `tag`.
base::Result<Layout> WriteLayout(const std::string& folder, const std::string& tag, const LayoutImage& image);

// skopeo's transport for registries on this machine, found by behaviour: the one whose inspect
// reaches the server. `work` keeps skopeo's state (home, temporary files, credentials).
base::Result<std::string> SkopeoRegistryTransport(Server& server, const std::string& work);

// Runs skopeo with its state in `work`; the combined output, or an error that carries it.
base::Result<std::string> RunSkopeo(const std::string& work, std::vector<std::string> args);

// Copies every platform of the layout's tag to the server as `target` ("repo:tag"), digests kept;
// `creds` ("user:password") when the server asks for them.
base::Error SkopeoCopy(Server& server, const std::string& work, const std::string& layout, const std::string& tag,
                       const std::string& target, const std::string& creds = "");

}  // namespace norvak::standins::registry
