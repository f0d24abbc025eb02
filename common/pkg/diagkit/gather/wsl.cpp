#include "common/pkg/diagkit/gather/wsl.h"

#include <algorithm>

#include "base/describe.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "common/pkg/paths/paths.h"
#include "platform/filepath.h"
#include "platform/wintools.h"

namespace norvak::diagkit::gather {

namespace wslrecords {
struct Integration {
  std::vector<std::string> IntegratedWslDistros;
  bool EnableIntegrationWithDefaultWslDistro = false;
};
BOOST_DESCRIBE_STRUCT(Integration, (), (IntegratedWslDistros, EnableIntegrationWithDefaultWslDistro))
NORVAK_TAGS(Integration, {"IntegratedWslDistros", R"(json:"integratedWslDistros")"},
            {"EnableIntegrationWithDefaultWslDistro", R"(json:"enableIntegrationWithDefaultWslDistro")"})
}  // namespace wslrecords

std::string decodeUTF16(std::string_view b) {
  if (b.starts_with("\xEF\xBB\xBF")) return std::string(b.substr(3));
  bool big = false;
  if (b.starts_with("\xFF\xFE")) {
    b.remove_prefix(2);
  } else if (b.starts_with("\xFE\xFF")) {
    big = true;
    b.remove_prefix(2);
  }
  auto unit = [&](size_t i) -> char32_t {
    const auto hi = static_cast<unsigned char>(b[big ? i : i + 1]);
    const auto lo = static_cast<unsigned char>(b[big ? i + 1 : i]);
    return static_cast<char32_t>(hi << 8 | lo);
  };
  std::string out;
  out.reserve(b.size() / 2);
  size_t i = 0;
  for (; i + 1 < b.size(); i += 2) {
    char32_t u = unit(i);
    if (u >= 0xD800 && u < 0xDC00 && i + 3 < b.size()) {
      const char32_t low = unit(i + 2);
      if (low >= 0xDC00 && low < 0xE000) {
        base::AppendRune(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    base::AppendRune(out, u >= 0xD800 && u < 0xE000 ? 0xFFFD : u);
  }
  if (i < b.size()) base::AppendRune(out, 0xFFFD);
  return out;
}

base::Result<std::vector<wsl2Distro>> parseWSL2DistroList(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.size() > 64 * 1024) break;  // an over-long line ends the reading
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  const std::string_view header = lines.empty() ? std::string_view() : lines[0];
  const size_t name = header.find("NAME"), state = header.find("STATE"), version = header.find("VERSION");
  if (name == std::string_view::npos || state == std::string_view::npos || version == std::string_view::npos) {
    return base::Error::New("expected 'NAME ... STATE ... VERSION' table header");
  }
  std::vector<wsl2Distro> out;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string_view l = lines[i];
    // A header in another order still reads: every column must lie within the line.
    if (l.size() < std::max({name, state, version})) continue;
    const std::string_view marker = base::TrimSpace(l.substr(0, name));
    const std::string_view n = base::TrimSpace(l.substr(name, state > name ? state - name : 0));
    const std::string_view v = base::TrimSpace(l.substr(version));
    if (v == "2") out.push_back({std::string(n), marker == "*"});
  }
  return out;
}

base::Result<std::vector<wsl2Distro>> listWSL2Distros(const base::Context& ctx) {
  auto host = platform::HostCommandFor("wsl", {"-l", "-v"});
  if (!host.ok()) return host.error();
  base::Command c(ctx, host->program, host->args);
  auto [out, err] = c.Output();
  if (err) return err;
  return parseWSL2DistroList(decodeUTF16(out));
}

std::set<std::string> getWSLDistrosWithIntegrationEnabled(const std::vector<wsl2Distro>& distros) {
  const std::string path = paths::UserPaths().GroupDir("settings-store.json");
  std::set<std::string> out;
  std::string text;
  {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
      if (errno != ENOENT) Log().Warnf("unable to read %s: %v", path, base::PathErrno("open", path, errno));
      return out;
    }
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
  }
  wslrecords::Integration s;
  if (auto err = base::json::Unmarshal(text, s)) {
    Log().Warnf("unable to read %s: %v", path, err);
    return out;
  }
  out.insert(s.IntegratedWslDistros.begin(), s.IntegratedWslDistros.end());
  if (s.EnableIntegrationWithDefaultWslDistro) {
    for (const auto& d : distros) {
      if (d.isDefault) {
        out.insert(d.name);
        break;
      }
    }
  }
  return out;
}

std::shared_ptr<cmd> WSLCmdGatherer(const std::string& distro, const std::string& command,
                                    const std::vector<std::string>& args) {
  std::vector<std::string_view> parts{"wsl", distro, command};
  std::vector<std::string> cleaned;
  for (const auto& a : args) cleaned.push_back(base::ReplaceAll(a, "/", "-"));
  for (const auto& a : cleaned) parts.push_back(a);
  std::vector<std::string> argv{"-d", distro, "-e", command};
  argv.insert(argv.end(), args.begin(), args.end());
  return Cmd(platform::JoinParts(parts) + ".txt", "wsl.exe", argv)->WithTimeout(5s);
}

Gatherers WSLItems() {
  Gatherers list;
  auto wsl = [&](const std::string& base, std::vector<std::string> args) { list.push_back(Cmd(base, "wsl.exe", std::move(args))); };
  wsl("wsl/version", {"--version"});
  wsl("wsl/list", {"-l", "-v"});
  wsl("wsl/system/dmesg", {"--system", "dmesg"});
  wsl("wsl/system/ps-uax", {"--system", "ps", "uax"});
  wsl("wsl/system/free", {"--system", "free"});
  wsl("wsl/system/netstat-ntlp", {"--system", "netstat", "-ntlp"});
  wsl("wsl/system/lsof", {"--system", "lsof"});
  wsl("wsl/system/blockdevs-wwid",
      {"--system", "bash", "-c", R"(for dev in /sys/block/sd*; do echo -n "\${dev} "; cat \${dev}/device/wwid ; done)"});
  list.push_back(WSLCmdGatherer("norvak-desktop", "cat", {"/root/.norvak/desktop/log/host/kindling.log"}));
  list.push_back(WSLCmdGatherer("norvak-desktop", "dmesg"));
  list.push_back(WSLCmdGatherer("norvak-desktop", "ps", {"uax"}));
  list.push_back(WSLCmdGatherer("norvak-desktop", "free"));
  list.push_back(WSLCmdGatherer("norvak-desktop", "netstat", {"-ntlp"}));
  list.push_back(WSLCmdGatherer("norvak-desktop", "lsof"));

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
  base::ScopedCancel release(cancel);
  auto distros = listWSL2Distros(ctx);
  if (!distros.ok()) {
    Log().Infof("unable to query WSL distros: %v", distros.error());
    return list;
  }
  const auto integrated = getWSLDistrosWithIntegrationEnabled(distros.value());
  for (const auto& d : distros.value()) {
    list.push_back(WSLCmdGatherer(d.name, "uname", {"-a"}));
    list.push_back(WSLCmdGatherer(d.name, "norvak", {"info"}));
    if (!integrated.contains(d.name)) continue;
    list.push_back(WSLCmdGatherer(d.name, "cat", {"/var/lib/norvak-desktop/mounts.data"}));
    list.push_back(WSLCmdGatherer(d.name, "cat", {"/proc/self/mountinfo"}));
    list.push_back(WSLCmdGatherer(d.name, "cat", {"/etc/wsl.conf"}));
    list.push_back(WSLCmdGatherer(d.name, "kubectl", {"config", "get-contexts"}));
  }
  return list;
}

}  // namespace norvak::diagkit::gather
