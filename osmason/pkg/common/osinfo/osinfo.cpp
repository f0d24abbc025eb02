/*
 * Builds the system record and the crash report's OS description from os-release, LANG and the
 * vendors' release files. ReadSystemInfo parses os-release into a map and copies out the keys it
 * needs. getOSInfo takes name, vendor and version from that record, then fillOSInfoRelease chooses
 * by vendor where the release comes from. Missing files and keys turn into empty strings, not
 * errors.
 */
#include "osmason/pkg/common/osinfo/osinfo.h"

#include <re2/re2.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/strings.h"

namespace norvak::osmason::common::osinfo {

namespace {

// An opening parenthesis or a blank, then the version's digits and points.
const RE2& ReleasePattern() {
  // Compiled on first use and never freed, so it stays usable while the process exits.
  static const auto* re = new RE2(R"([\( ]([\d\.]+))");
  return *re;
}

std::string slurpFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return "";
  std::stringstream s;
  s << in.rdbuf();
  return std::string(base::TrimSpace(s.str()));
}

// Gives the first run of digits and points that follows a blank or "(": "CentOS Linux release
// 7.9.2009 (Core)" gives "7.9.2009". Without one the result is empty, which callers take as "no
// release".
std::string Match(const std::string& text) {
  std::string run;
  if (!text.empty() && RE2::PartialMatch(text, ReleasePattern(), &run)) return run;
  return "";
}

std::string Get(const std::map<std::string, std::string>& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? "" : it->second;
}

}  // namespace

std::map<std::string, std::string> readOsReleaseFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return {};
  std::stringstream s;
  s << in.rdbuf();
  return parseOsRelease(s.str());
}

std::map<std::string, std::string> parseOsRelease(std::string_view text) {
  std::map<std::string, std::string> out;
  for (const auto& line : base::Split(text, "\n")) {
    auto kv = base::Split(line, "=");
    // Also drops blank lines and lines without "=".
    if (kv.size() != 2) continue;
    std::string v = kv[1];
    while (!v.empty() && v.front() == '"') v.erase(0, 1);
    while (!v.empty() && v.back() == '"') v.pop_back();
    // A repeated key keeps its last value.
    out[kv[0]] = v;
  }
  return out;
}

system::Version parseVersion(const std::string& text) {
  auto parts = base::Split(text, ".");
  system::Version v;
  v.Major = parts.empty() ? "" : parts[0];
  v.Minor = parts.size() > 1 ? parts[1] : "0";
  v.Patch = parts.size() > 2 ? parts[2] : "0";
  return v;
}

system::OsInfo ReadSystemInfo(const char* lang, const Files& files) {
  system::OsInfo info;
  std::string l = lang ? lang : "unknown";
  // "en_US.UTF-8" is cut to "en_US" here and to "en" on the next line; a text without the mark is
  // kept whole.
  l = l.substr(0, l.find('.'));
  info.Language.ShortName = l.substr(0, l.find('_'));
  auto rel = readOsReleaseFile(files.osRelease);
  info.Name = "linux";
  info.ReleaseId = Get(rel, "VERSION_ID");
  info.Version = parseVersion(Get(rel, "VERSION"));
  info.Edition = Get(rel, "NAME");
  info.BuildLabName = Get(rel, "PRETTY_NAME");
  info.Vendor = Get(rel, "ID");
  info.VendorSuper = Get(rel, "ID_LIKE");
  return info;
}

system::OsInfo GetSystemInfo() {
  // Later changes to LANG or os-release are not seen here, whereas getOSInfo reads both on every
  // call.
  static const system::OsInfo info = ReadSystemInfo(std::getenv("LANG"));
  return info;
}

// Needs d.vendor, and d.name for rhel and ubuntu, filled in beforehand. A vendor not listed leaves
// d.release as it was.
void fillOSInfoRelease(OSDescription& d, const Files& files) {
  if (d.vendor == "rhel") {
    d.release = Match(slurpFile(files.rhel));
    if (d.release.empty()) d.release = Match(d.name);
  } else if (d.vendor == "centos") {
    d.release = Match(slurpFile(files.centos));
  } else if (d.vendor == "debian") {
    // The whole trimmed file is the release: "12.5" has no blank before it, so Match would find
    // nothing.
    d.release = slurpFile(files.debian);
  } else if (d.vendor == "ubuntu") {
    d.release = Match(d.name);
  }
}

OSDescription getOSInfo(const Files& files) {
  auto info = ReadSystemInfo(std::getenv("LANG"), files);
  OSDescription d;
  d.name = info.BuildLabName;
  d.vendor = info.Vendor;
  d.version = info.ReleaseId;
  fillOSInfoRelease(d, files);
  return d;
}

}  // namespace norvak::osmason::common::osinfo
