// Fills the stand-in registry with what a Windows host keeps there for Norvak Desktop: the
// version of the system and, given a folder, where the application is installed (the folder that
// holds "frontend/Norvak Desktop.exe" and "resources/bin"); and the WMI row of the optional
// feature the WSL 2 engine needs, enabled.
//
//   winhost [install-folder]
#include <cstdio>
#include <filesystem>
#include <string>

#include "common/pkg/windows/wmi/wmi.h"
#include "platform/atomicwriter.h"
#include "platform/registry.h"

int main(int argc, char** argv) {
  using norvak::platform::RegistryRoot;
  using norvak::platform::SetStringValue;
  const char* version = R"(SOFTWARE\Microsoft\Windows NT\CurrentVersion)";
  struct {
    const char* name;
    const char* value;
  } values[] = {{"ProductName", "Windows 11 Pro"},
                {"ReleaseId", "2009"},
                {"CurrentBuild", "22631"},
                {"EditionID", "Professional"},
                {"BuildLabEx", "22621.1.amd64fre.ni_release.220506-1250"},
                {"DisplayVersion", "23H2"}};
  for (const auto& v : values) {
    if (auto err = SetStringValue(RegistryRoot::LocalMachine, version, v.name, v.value)) {
      std::fprintf(stderr, "winhost: %s\n", err.Message().c_str());
      return 1;
    }
  }
  if (auto err = SetStringValue(RegistryRoot::LocalMachine, R"(SYSTEM\CurrentControlSet\Control\Nls\CodePage)", "ACP",
                                "1252")) {
    std::fprintf(stderr, "winhost: %s\n", err.Message().c_str());
    return 1;
  }
  const std::string features = norvak::windows::wmi::StandInDir() + "/Win32_OptionalFeature";
  std::error_code ec;
  std::filesystem::create_directories(features, ec);
  if (auto err = norvak::platform::atomicwriter::WriteFile(features + "/VirtualMachinePlatform.json",
                                                            R"({"Name": "VirtualMachinePlatform", "InstallState": 1})",
                                                            0644)) {
    std::fprintf(stderr, "winhost: %s\n", err.Message().c_str());
    return 1;
  }
  if (argc > 1) {
    if (auto err = SetStringValue(RegistryRoot::LocalMachine,
                                  R"(SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Norvak Desktop)",
                                  "InstallLocation", argv[1])) {
      std::fprintf(stderr, "winhost: %s\n", err.Message().c_str());
      return 1;
    }
  }
  return 0;
}
