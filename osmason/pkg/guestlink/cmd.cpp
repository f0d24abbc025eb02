#include "osmason/pkg/guestlink/cmd.h"

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <optional>

#include "base/format.h"
#include "base/strings.h"
#include "osmason/pkg/guestlink/clitools.h"
#include "osmason/pkg/guestlink/contextsync.h"
#include "osmason/pkg/guestlink/log.h"
#include "osmason/pkg/guestlink/run.h"

namespace norvak::osmason::guestlink {

namespace {

enum FlagSet : unsigned { kRoot = 1, kDistro = 2, kKube = 4, kSealcell = 8 };

struct Command {
  std::string name;
  // -1: any number.
  int args;
  std::string shortHelp, longHelp;
  unsigned flags;
  std::function<base::Error(Options&, const std::vector<std::string>&)> run;
};

const char* kRootLong =
    "Run the Norvak Desktop services inside a user distro.\n\n"
    "This utility connects norvak commands running inside a specific user distro to the\n"
    "Norvak Desktop application running on the host.\n\n"
    "This is an internal command used by Norvak Desktop and is not intended to be invoked\n"
    "manually.";

std::vector<Command> commands() {
  return {
      {"proxy", 1, "Proxy Norvak API calls to the Norvak engine.",
       "Run the Norvak Desktop API proxy inside a user distro.\n\n"
       "The proxy accepts connection on the Norvak socket (/var/run/norvak.sock) and\n"
       "forwards them to the Norvak engine.",
       kRoot | kDistro | kKube | kSealcell,
       [](Options& o, const std::vector<std::string>& a) -> base::Error {
         runProxy(o, a[0]);
         return {};
       }},
      {"sync-context-store", 1, "Sync the Norvak CLI context store with Windows",
       "Sync the Norvak CLI context store with Windows.\n\n"
       "The Norvak CLI context store contains connection details for remote norvak engines.\n"
       "To allow these connections to be used inside a WSL 2 distro they must be kept in\n"
       "sync with the host.",
       0, [](Options&, const std::vector<std::string>& a) { return syncContextStoreCommand(a[0]); }},
      {"sync-home-subdir", 1, "Link a subdirectory of $HOME to Windows", "Link a subdirectory of $HOME to Windows", 0,
       [](Options&, const std::vector<std::string>& a) { return syncHomeSubdirCommand(a[0]); }},
      {"sync-file", 2, "Link a file with Windows",
       "Link a file with Windows.\n\n"
       "Usage:\n"
       "  guestlink sync-file <target> <link name>\n\n"
       "Create a link from <link name> in the WSL 2 distro to <target> on Windows.",
       0, [](Options&, const std::vector<std::string>& a) { return syncFileCommand(a[0], a[1]); }},
      {"cleanup-cli-tools", -1, "Clean up Norvak Desktop CLI tools",
       "Clean up Norvak Desktop CLI tools.\n\nRemove any CLI tools which Norvak Desktop installed.", kRoot | kDistro,
       [](Options& o, const std::vector<std::string>&) { return CliTools{}.cleanupCliTools(o.paths().CliTools()); }},
      {"kill", -1, "Kill any running Norvak Desktop service", "", 0,
       [](Options&, const std::vector<std::string>&) { return killProxy(kPidFile); }},
  };
}

struct Flag {
  unsigned bit;
  bool boolean;
  std::string help;
  std::function<base::Error(Options&, const std::string&)> set;
};

base::Error parseBool(const std::string& v, bool* out) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") *out = true;
  else if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") *out = false;
  else return base::Errorf("strconv.ParseBool: parsing %q: invalid syntax", v);
  return {};
}

const std::map<std::string, Flag>& flags() {
  static const std::map<std::string, Flag> f = {
      {"norvak-desktop-root", {kRoot, false, "Path to norvak-desktop distro root",
                               [](Options& o, const std::string& v) { o.root = v; return base::Error(); }}},
      {"distro-name", {kDistro, false, "Name of the user distro",
                       [](Options& o, const std::string& v) { o.distro = v; return base::Error(); }}},
      {"show-kube-system-containers", {kKube, true, "Show Kubernetes system containers",
                                       [](Options& o, const std::string& v) { return parseBool(v, &o.showKubeSystemContainers); }}},
      {"use-sealcell", {kSealcell, true, "Use sealcell",
                        [](Options& o, const std::string& v) { return parseBool(v, &o.useSealcell); }}},
  };
  return f;
}

std::string usage(const Command* c) {
  std::string out;
  if (!c) {
    out = std::string(kRootLong) + "\n\nUsage:\n  guestlink [command]\n\nAvailable Commands:\n";
    for (const auto& cmd : commands()) out += base::Sprintf("  %-20s %s\n", cmd.name, cmd.shortHelp);
    return out + "\nFlags:\n  -h, --help   help for guestlink\n";
  }
  out = (c->longHelp.empty() ? c->shortHelp : c->longHelp) + "\n\nUsage:\n  guestlink " + c->name + " [flags]\n\nFlags:\n";
  for (const auto& [name, f] : flags()) {
    if (c->flags & f.bit) out += base::Sprintf("      --%-30s %s\n", name + (f.boolean ? "" : " string"), f.help);
  }
  return out + "  -h, --help   help for " + c->name + "\n";
}

// Flags may stand before or after the command's name; each belongs to some commands only.
base::Error parse(const std::vector<std::string>& args, Options& opts, const Command** cmd,
                  std::vector<std::string>& positional, bool* help) {
  static const std::vector<Command> all = commands();
  std::vector<std::pair<std::string, std::string>> given;
  bool onlyPositional = false;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (onlyPositional || !a.starts_with("-") || a == "-") {
      if (!*cmd && !onlyPositional) {
        for (const auto& c : all) {
          if (c.name == a) *cmd = &c;
        }
        if (!*cmd) return base::Errorf("unknown command %q for \"guestlink\"", a);
        continue;
      }
      positional.push_back(a);
      continue;
    }
    if (a == "--") {
      onlyPositional = true;
      continue;
    }
    if (a == "-h" || a == "--help") {
      *help = true;
      continue;
    }
    if (!a.starts_with("--")) return base::Errorf("unknown shorthand flag: %q in %s", a.substr(1, 1), a);
    std::string name = a.substr(2), value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    auto f = flags().find(name);
    if (f == flags().end()) return base::Errorf("unknown flag: --%s", name);
    if (!hasValue) {
      if (f->second.boolean) {
        value = "true";
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        return base::Errorf("flag needs an argument: --%s", name);
      }
    }
    given.emplace_back(name, value);
  }
  if (!*cmd) return {};
  for (const auto& [name, value] : given) {
    const Flag& f = flags().at(name);
    if (!((*cmd)->flags & f.bit)) return base::Errorf("unknown flag: --%s", name);
    if (auto err = f.set(opts, value)) {
      return base::Errorf("invalid argument %q for \"--%s\" flag: %v", value, name, err);
    }
  }
  return {};
}

}  // namespace

int Main(const std::vector<std::string>& args) {
  if (::chdir("/") != 0) Log().Fatalf("chdir /: %v", base::Errno(errno));
  Options opts;
  const Command* cmd = nullptr;
  std::vector<std::string> positional;
  bool help = false;
  base::Error err = parse(args, opts, &cmd, positional, &help);
  if (!err && (help || !cmd)) {
    std::fputs(usage(cmd).c_str(), stdout);
    return 0;
  }
  if (!err && cmd->args >= 0 && static_cast<int>(positional.size()) != cmd->args) {
    err = base::Errorf("accepts %d arg(s), received %d", cmd->args, positional.size());
  }
  if (!err) err = cmd->run(opts, positional);
  if (err) {
    std::fprintf(stderr, "Error: %s\n", err.Message().c_str());
    Log().Fatal(err);
  }
  return 0;
}

}  // namespace norvak::osmason::guestlink
