/*
 * Looks up one value under the local-machine registry root and reduces it to a small closed set of
 * strings. The flavour fixed at build time picks the key, readType does the lookup, and
 * getInstallationType times it and logs the outcome. A failed lookup is not reported as an error:
 * the caller gets "undefined" instead.
 */
#include "common/cmd/corehost/internal/installtype/installtype.h"

#include <chrono>

#include "common/pkg/logger/logger.h"
#include "platform/registry.h"

namespace norvak::corehost::installtype {
namespace {

const logger::ComponentLogger& Log() {
  static const logger::ComponentLogger log = logger::Component("install_type");
  return log;
}

constexpr std::string_view kMsiKey = R"(SOFTWARE\Norvak Inc.\Norvak Desktop)";
constexpr std::string_view kUninstallKey = R"(SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Norvak Desktop)";

// A flavour other than the exact text "msi" selects the uninstall key. An absent key gives
// "undefined" silently, while a key that opens without a readable value is logged first.
std::string readType(std::string_view flavour) {
  auto key = platform::OpenKey(platform::RegistryRoot::LocalMachine, flavour == "msi" ? kMsiKey : kUninstallKey);
  if (!key.ok()) return "undefined";
  auto value = key->GetStringValue("InstallType");
  key->Close().IgnoreError();
  if (!value.ok()) {
    Log().WithError(value.error()).Info("failed to get InstallType value");
    return "undefined";
  }
  // Only the installers' own spellings count: anything else was not written by one of them.
  if (*value == "exe" || *value == "msi" || *value == "msstore") return *value;
  return "undefined";
}

}  // namespace

std::string_view installerFlavour() {
#ifdef NORVAK_INSTALLER_FLAVOUR_MSI
  return "msi";
#else
  return "exe";
#endif
}

std::string getInstallationType(std::string_view flavour) {
  const auto start = std::chrono::steady_clock::now();
  std::string type = readType(flavour);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  Log().Infof("Installation source '%s' found in %fs", type, seconds);
  return type;
}

std::string GetInstallationType() { return getInstallationType(installerFlavour()); }

}  // namespace norvak::corehost::installtype
