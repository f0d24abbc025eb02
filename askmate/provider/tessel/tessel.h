// The tools of the catalog extension: its MCP gateway listens on TCP port 8811 of the host, and
// a relay container joins the MCP client's standard streams to it. Every failure to reach the
// gateway is silent (printed only with debug): the extension is an optional source of tools.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "askmate/provider/provider.h"

namespace norvak::askmate::provider::tessel {

// The catalog's feature in the feature configuration, and the key of its toolbox.
inline constexpr std::string_view kCatalogFeature = "mcp-catalog";

// The relay's image, by manifest digest: NORVAK_AI_CATALOG_RELAY_IMAGE, else the image the
// installation ships. A name without a digest could be moved to another image by whoever
// controls the registry or the engine's tags.
std::string RelayImage();
// The name under which containers reach the host: NORVAK_AI_HOST_GATEWAY, else the engine's.
std::string HostGateway();

// cfg is the caller's and is read at each call, not copied.
ProviderPtr New(std::string rootDir, bool debug, std::shared_ptr<const config::Config> cfg);

}  // namespace norvak::askmate::provider::tessel
