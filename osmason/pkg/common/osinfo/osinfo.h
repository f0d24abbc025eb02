// The operating-system description of the VM's Linux programs: the system information from
// os-release and the locale, and the OS part of a crash report with its release read from
// the distribution's own release file.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "common/pkg/system/system.h"

namespace norvak::osmason::common::osinfo {

// KEY=value lines; values trimmed of double quotes; a line holding a second "=" is dropped;
// an unreadable file gives an empty map.
std::map<std::string, std::string> readOsReleaseFile(const std::string& path);
// The same rules over the file's text.
std::map<std::string, std::string> parseOsRelease(std::string_view text);
// "22.04.3 LTS" -> {22, 04, "3 LTS"}; missing parts are "0".
system::Version parseVersion(const std::string& text);

// Where the files are (tests move them).
struct Files {
  std::string osRelease = "/etc/os-release";
  std::string debian = "/etc/debian_version";
  std::string centos = "/etc/centos-release";
  std::string rhel = "/etc/redhat-release";
};

// The record from LANG (lang: its value, nullptr when unset) and os-release.
system::OsInfo ReadSystemInfo(const char* lang, const Files& files = {});
// Computed once per process.
system::OsInfo GetSystemInfo();

// The OS part of a crash report.
struct OSDescription {
  std::string name, vendor, version, release, wslVersion, locale, localeCodePage;
};
OSDescription getOSInfo(const Files& files = {});
// The release by the vendor's own release file or the name's version.
void fillOSInfoRelease(OSDescription& d, const Files& files = {});

}  // namespace norvak::osmason::common::osinfo
