// The host inventory of the first engine start: the developer tools installed, the shell the
// user's terminal opens (home folder and arguments redacted) and the graphics cards, processors
// and memory of the machine.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/result.h"
#include "common/cmd/corehost/internal/analytics/client.h"

namespace norvak::corehost::analytics::tools {

class analyser : public Analyser {
 public:
  std::map<std::string, std::string> GetTools() override;
  base::Result<Analyser::Shell> GetUserShell() override;
};

class hwAnalyser : public HwAnalyser {
 public:
  data::Hw Hw() override;
};

// "<user-directory>" and the path's last element when the path begins with home.
std::string redactUserPath(const std::string& home, const std::string& path);
std::string redactUserPaths(const std::string& home, const std::vector<std::string>& paths);
// The program redacted as a path, options kept, every other argument "<redacted>".
std::string redactCommandLine(const std::string& home, const std::string& commandLine);
// The shell of the terminal settings' default profile, or an error saying why there is none.
base::Result<Analyser::Shell> shellFromTerminalSettings(const std::string& home, const std::string& settingsJSON);
// Windows command lines: split as the C runtime does, joined with its quoting.
base::Result<std::vector<std::string>> splitCommandLine(const std::string& commandLine);
std::string joinCommandLine(const std::vector<std::string>& args);
std::string bytesToString(uint64_t n);
// The physical processors of a /proc/cpuinfo text.
std::vector<data::HwProcessor> processorsFromCpuinfo(const std::string& cpuinfo);

}  // namespace norvak::corehost::analytics::tools
