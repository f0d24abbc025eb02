// What WSL and each of its version-2 distributions report, through the WSL command.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "common/pkg/diagkit/gather/kinds.h"

namespace norvak::diagkit::gather {

struct wsl2Distro {
  std::string name;
  bool isDefault = false;
  friend bool operator==(const wsl2Distro&, const wsl2Distro&) = default;
};

Gatherers WSLItems();
std::shared_ptr<cmd> WSLCmdGatherer(const std::string& distro, const std::string& command,
                                    const std::vector<std::string>& args = {});
base::Result<std::vector<wsl2Distro>> listWSL2Distros(const base::Context& ctx);
base::Result<std::vector<wsl2Distro>> parseWSL2DistroList(std::string_view text);
std::set<std::string> getWSLDistrosWithIntegrationEnabled(const std::vector<wsl2Distro>& distros);

// UTF-16 little-endian text as UTF-8; a byte-order mark (of either UTF-16 order, or of
// UTF-8) overrides the order and is removed. Unpaired halves become U+FFFD.
std::string decodeUTF16(std::string_view bytes);

}  // namespace norvak::diagkit::gather
