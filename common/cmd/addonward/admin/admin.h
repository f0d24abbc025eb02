// The files of a private extensions marketplace that addonward writes and installs: the
// starting files of a working folder, and their copy into the machine-wide folder that
// corehost's settings loader and extension manager read.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace norvak::addonward::admin {

// Every progress line, one call each, without a line feed.
using Printer = std::function<void(std::string_view)>;

extern const std::string_view kDefaultAdminSettings;
extern const std::string_view kDefaultExtensionsList;

// The machine-wide folder (the ProgramData folder, "C:\ProgramData" when unset or empty,
// joined with NorvakDesktop) and its marketplace folder, in this order.
std::pair<std::string, std::string> getDefaultPaths();

// Creates the folder when missing and writes name there with content, unless the file already
// exists: an administrator's edits are never overwritten.
base::Error generateFile(const std::string& dir, const std::string& name, std::string_view content,
                         const Printer& print);
base::Error runInit(const std::string& outputDir, const Printer& print);

// Installs the policy file and the marketplace folder of source. The machine-wide copies are
// readable by every user and writable by none but their owner, whatever the source's bits,
// and nothing there is reached through a symbolic link.
base::Error runApply(const std::string& source, const Printer& print);

}  // namespace norvak::addonward::admin
