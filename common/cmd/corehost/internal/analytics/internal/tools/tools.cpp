/*
 * Takes stock of the host for analytics: which tools are present, which shell the terminal opens,
 * and what hardware there is. Tool and shell lookups both need the home folder first, because
 * every path found is redacted against it before it is reported. Shell lookup reads the terminal's
 * settings and falls back to the command interpreter; its command line is split, redacted argument
 * by argument and joined again with quoting that splits back to the same arguments. Hardware comes
 * from sysfs, /proc/cpuinfo and sysconf, with card names from a PCI library loaded on demand.
 */
#include "common/cmd/corehost/internal/analytics/internal/tools/tools.h"

extern "C" {
#include <pci/pci.h>
}

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "base/describe.h"
#include "base/dynlib.h"
#include "base/json.h"
#include "base/strings.h"
#include "common/pkg/logger/logger.h"

namespace norvak::corehost::analytics::tools {
namespace {

// The PCI library (with the device database and zlib beneath it) is loaded by the first look
// at the hardware, which a heartbeat makes, instead of by every start of the program, which
// spent a tenth of a millisecond in the loader on it. Loaded once, never unloaded; a library
// that cannot be had leaves the cards unnamed, as one that cannot allocate did.
struct pciLibrary {
  decltype(&::pci_alloc) alloc = nullptr;
  decltype(&::pci_lookup_name) lookupName = nullptr;
  decltype(&::pci_cleanup) cleanup = nullptr;
};

// The static is initialised once, even with concurrent first callers, and a failed load is
// remembered too: later calls get the same empty table and do not try again.
const pciLibrary& pci() {
  static const pciLibrary lib = [] {
    pciLibrary l;
    auto handle = base::DynamicLibrary::Open("libpci.so.3");
    if (!handle.ok()) return l;
    // All or nothing: one missing symbol discards the whole table, so a caller that finds alloc
    // set may use lookupName and cleanup without checking them.
    for (const base::Error& err : {handle->Find(l.alloc, "pci_alloc"), handle->Find(l.lookupName, "pci_lookup_name"),
                                   handle->Find(l.cleanup, "pci_cleanup")}) {
      if (err) return pciLibrary{};
    }
    return l;
  }();
  return lib;
}

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("analytics");
  return l;
}

// These three structs mirror only the parts of the settings file that are needed. Decoding matches
// member names whatever their case, so Guid takes "guid" as well as "GUID".
struct terminalProfile {
  std::string Guid, Name, Source, Commandline;
};
BOOST_DESCRIBE_STRUCT(terminalProfile, (), (Guid, Name, Source, Commandline))
struct terminalProfiles {
  std::vector<terminalProfile> List;
};
BOOST_DESCRIBE_STRUCT(terminalProfiles, (), (List))
struct WindowsTerminalSettings {
  std::string DefaultProfile;
  terminalProfiles Profiles;
};
BOOST_DESCRIBE_STRUCT(WindowsTerminalSettings, (), (DefaultProfile, Profiles))

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// An unset and an empty HOME are both errors. An empty home would be a prefix of every path, and
// redactUserPath would then treat all of them as the user's.
base::Result<std::string> home() {
  std::string h = env("HOME");
  if (h.empty()) return base::Error::New("the user's home folder is not known");
  return h;
}

std::string lastElement(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// The 4 is the length of ".exe": "cmd.exe" becomes "cmd", while a name without that exact
// lower-case ending is kept whole.
std::string nameFromPath(const std::string& path) {
  std::string name = lastElement(path);
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
  return name;
}

// $NAME and ${NAME} replaced by the variable's value.
std::string expand(const std::string& pattern) {
  std::string out;
  for (size_t i = 0; i < pattern.size();) {
    if (pattern[i] != '$') {
      out += pattern[i++];
      continue;
    }
    size_t start = i + 1, end;
    std::string name;
    if (start < pattern.size() && pattern[start] == '{') {
      end = pattern.find('}', start);
      // Without a closing brace the rest of the pattern is taken as the name; i then passes the
      // end and the loop stops.
      if (end == std::string::npos) end = pattern.size();
      name = pattern.substr(start + 1, end - start - 1);
      i = end + 1;
    } else {
      // An unbraced name ends at the first character that is not a letter, digit or underscore:
      // "$HOME/.oh-my-zsh" looks up HOME and keeps "/.oh-my-zsh". An unset variable expands to
      // nothing.
      end = start;
      while (end < pattern.size() && (std::isalnum(static_cast<unsigned char>(pattern[end])) || pattern[end] == '_')) ++end;
      name = pattern.substr(start, end - start);
      i = end;
    }
    out += env(name.c_str());
  }
  return out;
}

struct tool {
  std::string key;
  std::vector<std::string> paths;  // empty: the executable `key` on the search path
};

// The keys are the names reported by GetTools. Entries with paths are looked for in those fixed
// places only; those added in the loop have none and are searched for on PATH as key plus ".exe".
const std::vector<tool>& toolTable() {
  static const std::vector<tool> table = [] {
    std::vector<tool> t{
        {"VSCode", {"/Applications/Visual Studio Code.app", "$LocalAppData/Programs/Microsoft VS Code/"}},
        {"NVIDIA AI Workbench",
         {"/Applications/NVIDIA AI Workbench.app", "$ProgramFiles/NVIDIA AI Workbench/",
          "$LocalAppData/NVIDIA Corporation/AI Workbench"}},
        {"Warp", {"/Applications/Warp.app"}},
        {"Zed", {"/Applications/Zed.app"}},
        {"Copilot CLI",
         {"$HOME/.local/share/gh/extensions/gh-copilot", "$LocalAppData/GitHub CLI/extensions/gh-copilot"}},
        {"Oh My Zsh", {"$HOME/.oh-my-zsh"}},
    };
    for (const char* exe : {"kubectl", "kubectl-ns", "kubectl-ctx", "dive", "lazynorvak", "ctop", "dry", "atuin",
                            "starship", "fish", "kitty", "tilt", "brew", "choco", "k9s", "oc", "npm", "node", "python",
                            "daytona", "coder", "ollama"}) {
      t.push_back({exe, {}});
    }
    return t;
  }();
  return table;
}

}  // namespace

std::string redactUserPath(const std::string& home, const std::string& path) {
  if (!path.starts_with(home)) return path;
  return "<user-directory>/" + lastElement(path);
}

std::string redactUserPaths(const std::string& home, const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(redactUserPath(home, p));
  return base::Join(out, ";");
}

// No input makes this fail: an unclosed quote simply runs to the end of the line. Quotes may open
// and close within one argument, and an empty pair yields an empty argument.
base::Result<std::vector<std::string>> splitCommandLine(const std::string& line) {
  std::vector<std::string> args;
  size_t i = 0, n = line.size();
  while (i < n) {
    while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= n) break;
    std::string arg;
    bool quoted = false;
    while (i < n && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      size_t slashes = 0;
      while (i < n && line[i] == '\\') ++slashes, ++i;
      // Backslashes are special only in front of a quote: each pair gives one, and an odd one left
      // over makes the quote literal. So a\\\"b, with three backslashes, gives a\"b, while two
      // backslashes before a quote give one and the quote opens or closes quoting. A doubled quote
      // inside quotes is one literal quote.
      if (i < n && line[i] == '"') {
        arg.append(slashes / 2, '\\');
        if (slashes % 2 == 1) {
          arg += '"';
          ++i;
        } else if (quoted && i + 1 < n && line[i + 1] == '"') {
          arg += '"';
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        arg.append(slashes, '\\');
        // The run of backslashes may have ended at the end of the line or at a separator, so both
        // are tested again before a character is taken.
        if (i < n && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg += line[i++];
      }
    }
    args.push_back(std::move(arg));
  }
  return args;
}

std::string joinCommandLine(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const auto& a : args) {
    // Quotes are needed only for an empty argument or one holding a space, tab or quote. Others go
    // out as they are, since their backslashes stand before no quote and split back unchanged.
    if (!a.empty() && a.find_first_of(" \t\"") == std::string::npos) {
      out.push_back(a);
      continue;
    }
    std::string q = "\"";
    size_t slashes = 0;
    for (char c : a) {
      if (c == '\\') {
        ++slashes;
        continue;
      }
      // The reverse of the split: n backslashes before a quote become 2n+1, so the quote stays
      // literal; before another character they are not doubled.
      q.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
      slashes = 0;
      q += c;
    }
    q.append(slashes * 2, '\\');
    out.push_back(q + "\"");
  }
  return base::Join(out, " ");
}

// Each hidden argument leaves its own placeholder, so the number of arguments still shows:
// "cmd.exe /k echo hi" becomes "cmd.exe /k <redacted> <redacted>". A line with no arguments is
// returned as it is.
std::string redactCommandLine(const std::string& home, const std::string& commandLine) {
  auto args = splitCommandLine(commandLine);
  if (!args.ok() || args->empty()) return commandLine;
  std::vector<std::string> out{redactUserPath(home, (*args)[0])};
  for (size_t i = 1; i < args->size(); ++i) {
    const std::string& a = (*args)[i];
    out.push_back(a.starts_with("-") || a.starts_with("/") ? a : "<redacted>");
  }
  return joinCommandLine(out);
}

base::Result<Analyser::Shell> shellFromTerminalSettings(const std::string& home, const std::string& settingsJSON) {
  WindowsTerminalSettings s;
  if (auto err = base::json::Unmarshal(settingsJSON, s)) return err;
  for (const auto& p : s.Profiles.List) {
    if (p.Guid != s.DefaultProfile) continue;
    // A profile without a command line is reported by its source, with no path; a dynamic profile
    // such as a WSL distribution looks like this.
    if (p.Commandline.empty()) return Analyser::Shell{p.Source, "", p.Name};
    auto args = splitCommandLine(p.Commandline);
    std::string path = args.ok() && !args->empty() ? (*args)[0] : "";
    return Analyser::Shell{redactCommandLine(home, p.Commandline), path, p.Name.empty() ? nameFromPath(path) : p.Name};
  }
  return base::Error::New("default profile not found");
}

// Returns nothing when the home folder is unknown, because places could not be redacted. Tools
// found nowhere are left out of the map instead of being listed with an empty value.
std::map<std::string, std::string> analyser::GetTools() {
  auto h = home();
  if (!h.ok()) return {};
  std::vector<std::string> folders = base::Split(env("PATH"), ";");
  std::map<std::string, std::string> out;
  for (const tool& t : toolTable()) {
    std::vector<std::string> found;
    std::error_code ec;
    if (t.paths.empty()) {
      // Holds resolved paths, so a folder listed twice on PATH, or reached through a link, counts
      // once. If resolving fails, the path as found is used.
      std::set<std::string> places;
      for (const auto& folder : folders) {
        std::filesystem::path p = std::filesystem::path(folder.empty() ? "." : folder) / (t.key + ".exe");
        if (!std::filesystem::exists(p, ec)) continue;
        auto resolved = std::filesystem::canonical(p, ec);
        places.insert(ec ? p.string() : resolved.string());
      }
      found.assign(places.begin(), places.end());
    } else {
      for (const auto& pattern : t.paths) {
        std::string p = std::filesystem::path(expand(pattern)).lexically_normal().string();
        if (std::filesystem::exists(p, ec)) found.push_back(p);
      }
    }
    std::string places = redactUserPaths(*h, found);
    if (!places.empty()) out[t.key] = places;
  }
  return out;
}

// The only error is a missing home folder. A settings file that is absent, cannot be decoded or
// has no matching default profile is logged, and the answer then comes from COMSPEC or, failing
// that, "cmd.exe".
base::Result<Analyser::Shell> analyser::GetUserShell() {
  auto h = home();
  if (!h.ok()) return h.error();
  const std::string file =
      expand("$LOCALAPPDATA/Packages/Microsoft.WindowsTerminal_8wekyb3d8bbwe/LocalState/settings.json");
  std::ifstream in(file, std::ios::binary);
  base::Result<Analyser::Shell> shell = base::Errorf("open %s: no such file or directory", file);
  if (in) shell = shellFromTerminalSettings(*h, std::string((std::istreambuf_iterator<char>(in)), {}));
  if (shell.ok()) return shell;
  log().Warnf("finding shell binary: %v", shell.error());
  std::string path = env("COMSPEC");
  if (path.empty()) path = "cmd.exe";
  return Analyser::Shell{redactUserPath(*h, path), path, nameFromPath(path)};
}

// Rounds up in the largest unit that n reaches, never below KB. For 2^30 - 1 the unit stops at MB,
// as n is under 2^30, and rounding up gives "1024MB", not "1GB".
std::string bytesToString(uint64_t n) {
  static const char* const units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
  // 128 bits keep the rounding sum n + unit - 1 from wrapping when n is near the top of its 64-bit
  // range.
  unsigned __int128 unit = 1024;
  size_t i = 0;
  while (i + 1 < std::size(units) && n >= unit * 1024) unit *= 1024, ++i;
  unsigned __int128 whole = (n + unit - 1) / unit;
  return std::to_string(static_cast<uint64_t>(whole)) + units[i];
}

std::vector<data::HwProcessor> processorsFromCpuinfo(const std::string& cpuinfo) {
  // Keyed by physical id, so the records of all logical processors in one package fold into a
  // single entry. The keys are text, hence "10" comes out before "2".
  std::map<std::string, data::HwProcessor> byPackage;
  std::string vendor, model, package = "0";
  int64_t cores = 0;
  auto flush = [&] {
    if (vendor.empty() && model.empty()) return;
    auto& p = byPackage[package];
    // With no "cpu cores" value the records themselves are counted: p.Cores is read before it is
    // replaced, so two such records of one package give 1, then 2.
    p = {vendor, model, cores > 0 ? cores : p.Cores + 1};
    vendor.clear(), model.clear(), cores = 0, package = "0";
  };
  for (const auto& raw : base::Split(cpuinfo, "\n")) {
    auto colon = raw.find(':');
    if (base::TrimSpace(raw).empty()) {
      flush();
      continue;
    }
    if (colon == std::string::npos) continue;
    std::string key(base::TrimSpace(raw.substr(0, colon))), value(base::TrimSpace(raw.substr(colon + 1)));
    if (key == "vendor_id") vendor = value;
    if (key == "model name") model = value;
    if (key == "physical id") package = value;
    if (key == "cpu cores") cores = std::atoll(value.c_str());
  }
  // The last record may lack a blank line after it.
  flush();
  std::vector<data::HwProcessor> out;
  for (auto& [id, p] : byPackage) out.push_back(std::move(p));
  return out;
}

data::Hw hwAnalyser::Hw() {
  data::Hw hw;
  // The cards from sysfs; only their names come from the PCI library, whose bus access would end
  // the process on failure.
  const pciLibrary& lib = pci();
  // Without the library or its access object the scan is skipped and GPU stays empty.
  if (pci_access* pacc = lib.alloc ? lib.alloc() : nullptr) {
    std::error_code ec;
    for (const auto& dev : std::filesystem::directory_iterator("/sys/bus/pci/devices", ec)) {
      auto readHex = [&](const char* name) -> unsigned {
        std::ifstream f(dev.path() / name);
        std::string text;
        f >> text;
        return static_cast<unsigned>(std::strtoul(text.c_str(), nullptr, 16));
      };
      // The class value holds the base class above the subclass and interface bytes: 0x030000 >>
      // 16 is 0x03, a display device. A file that cannot be read gives 0 and the device is passed
      // over.
      if ((readHex("class") >> 16) != PCI_BASE_CLASS_DISPLAY) continue;
      unsigned vendorID = readHex("vendor"), deviceID = readHex("device");
      char vendor[256] = "", product[256] = "";
      // With PCI_LOOKUP_NO_NUMBERS an unknown id gives null instead of a numeric name, which is
      // why v and p are tested below.
      const char* v = lib.lookupName(pacc, vendor, sizeof vendor, PCI_LOOKUP_VENDOR | PCI_LOOKUP_NO_NUMBERS, vendorID);
      const char* p = lib.lookupName(pacc, product, sizeof product, PCI_LOOKUP_DEVICE | PCI_LOOKUP_NO_NUMBERS,
                                      vendorID, deviceID);
      hw.GPU.push_back({v ? v : "", p ? p : ""});
    }
    lib.cleanup(pacc);
  }
  std::ifstream in("/proc/cpuinfo");
  hw.Processors = processorsFromCpuinfo(std::string((std::istreambuf_iterator<char>(in)), {}));
  long pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGE_SIZE);
  // sysconf gives -1 when a value is unavailable; RAM is then left unset.
  if (pages > 0 && pageSize > 0) hw.RAM = bytesToString(static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize));
  return hw;
}

}  // namespace norvak::corehost::analytics::tools
