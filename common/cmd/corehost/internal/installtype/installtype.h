// How the application was installed, as its installer recorded it in the machine's registry.
#pragma once

#include <string>
#include <string_view>

namespace norvak::corehost::installtype {

// "exe", "msi", "msstore", or "undefined" when nothing usable is recorded.
std::string GetInstallationType();

// The installer flavour of this build: "exe" unless the build defines
// NORVAK_INSTALLER_FLAVOUR_MSI.
std::string_view installerFlavour();
// The type as recorded for an installer of the given flavour.
std::string getInstallationType(std::string_view flavour);

}  // namespace norvak::corehost::installtype
