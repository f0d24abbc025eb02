/*
 * Builds the backend's options from the command line and then from flags.json. parseOptions hands
 * the arguments to parseFlags, which finds each name in one static table and lets that entry's
 * set() write its field; Get and decodeFlags then read the file, whose present members overwrite
 * what the flags set. The internal-registry switch is settled after both sources, so neither can
 * get past the test-mode rule. An error from any step returns before the options do, so the caller
 * never sees a half-filled set. Usage prints from the same table, so a new entry there is both
 * parsed and documented.
 */
#include "common/cmd/corehost/internal/inject/options.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <functional>
#include <map>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/paths/paths.h"

namespace norvak::corehost::inject {
namespace {

const logger::ComponentLogger& Log() {
  static const logger::ComponentLogger log = logger::Component("main");
  return log;
}

// Go's strconv.ParseBool.
std::optional<bool> parseBool(std::string_view s) {
  // Only these exact spellings count: "yes" or "tRUE" gives nullopt, which the flag's set() turns
  // into "parse error".
  static const std::string_view yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const std::string_view no[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(yes), std::end(yes), s) != std::end(yes)) return true;
  if (std::find(std::begin(no), std::end(no), s) != std::end(no)) return false;
  return std::nullopt;
}

// Go's strconv.ParseInt(s, 0, 64) reduced to what a port needs: an optional sign, then
// decimal, 0x hexadecimal or 0 octal digits. The error text is the flag package's.
base::Error parseInt(std::string_view s, int& out) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  int base = 10;
  // The prefix is stripped because from_chars does not accept it: "0x1f90" is read as 1f90 in base
  // 16, which is 8080. A bare "0x" is too short for this branch, falls to the octal one and fails
  // there on the "x".
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits.remove_prefix(2);
  } else if (digits.size() > 1 && digits[0] == '0') {
    // "010" gives 8, while a lone "0" stays decimal.
    base = 8;
    digits.remove_prefix(1);
  }
  long long v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  // The whole text must be consumed, so "80a" fails although 80 was read. A number too large for
  // long long passes this test, since from_chars still moves past its digits, and is caught by the
  // range check below.
  if (digits.empty() || end != digits.data() + digits.size() || ec == std::errc::invalid_argument) {
    return base::Error::New("parse error");
  }
  if (negative) v = -v;
  if (ec == std::errc::result_out_of_range || v < INT_MIN || v > INT_MAX) return base::Error::New("value out of range");
  // Written only on success; after an error the caller's value is unchanged.
  out = static_cast<int>(v);
  return {};
}

// One flag of the table. set() takes the text behind "=" or the next argument.
struct flagDef {
  std::string name;
  std::string usage;
  bool isBool = false;
  std::string typeName;      // shown in the usage text of non-boolean flags
  std::string defaultText;   // "" when the default is the zero value
  std::function<base::Error(BackendOptions&, std::string_view)> set;
};

// Built once, on the first call, and constant from then on, so the pointers that lookup and Usage
// take into it stay valid.
const std::vector<flagDef>& flagTable() {
  static const std::vector<flagDef> table = [] {
    // The field is a member pointer, so one table serves whichever BackendOptions set() is given.
    // dflt only feeds the usage text; the value in effect is the initializer in BackendOptions,
    // and the two have to be changed together.
    auto boolean = [](std::string name, std::string usage, bool BackendOptions::*field, bool dflt) {
      return flagDef{std::move(name), std::move(usage), true, "", dflt ? "true" : "",
                     [field](BackendOptions& o, std::string_view v) -> base::Error {
                       auto b = parseBool(v);
                       if (!b) return base::Error::New("parse error");
                       o.*field = *b;
                       return {};
                     }};
    };
    auto text = [](std::string name, std::string usage, std::string BackendOptions::*field, std::string dflt) {
      return flagDef{std::move(name), std::move(usage), false, "string", dflt.empty() ? "" : base::Quote(dflt),
                     [field](BackendOptions& o, std::string_view v) -> base::Error {
                       o.*field = std::string(v);
                       return {};
                     }};
    };
    std::vector<flagDef> t = {
        boolean("add-host-norvak-internal-registry",
                "add the host's internal registry (port 5000) as an insecure registry mirror when the daemon "
                "configuration is created",
                &BackendOptions::AddHostNorvakInternalRegistry, false),
        flagDef{"analytics-port", "analytics port", false, "int", "",
                [](BackendOptions& o, std::string_view v) { return parseInt(v, o.AnalyticsPort); }},
        boolean("autostart", "indicate that app has been started at login", &BackendOptions::Autostart, false),
        text("engine", "override settings to select the local engine type (can be HyperV, WSL2, WindowsContainers)",
             &BackendOptions::Engine, ""),
        boolean("telemetry", "turn on system telemetry export", &BackendOptions::Telemetry, false),
        text("telemetry-endpoint", "OTLP/HTTP endpoint for system telemetry upload",
             &BackendOptions::TelemetryEndpoint, kDefaultTelemetryEndpoint),
        boolean("unattended", "unattended mode for the CI", &BackendOptions::Unattended, false),
        boolean("with-frontend", "starts electron manager", &BackendOptions::WithFrontend, true),
    };
    return t;
  }();
  return table;
}

const flagDef* lookup(std::string_view name) {
  for (const auto& f : flagTable()) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Go's FlagSet.Parse: stops at the first argument that is not a flag, or after "--".
base::Error parseFlags(const std::vector<std::string>& args, BackendOptions& o) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    // An empty argument or a lone "-" is not a flag and ends the parse without an error.
    if (a.size() < 2 || a[0] != '-') return {};
    size_t minuses = 1;
    if (a[1] == '-') {
      minuses = 2;
      if (a.size() == 2) return {};
    }
    std::string_view name = a.substr(minuses);
    // Catches what is left after one or two dashes: "---x" leaves "-x", and "-=1" leaves "=1".
    if (name.empty() || name[0] == '-' || name[0] == '=') return base::Errorf("bad flag syntax: %s", a);
    std::optional<std::string_view> value;
    // Only the first "=" splits, so a value may itself contain "=". "-engine=" gives an empty
    // value, which differs from no value at all.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const flagDef* f = lookup(name);
    if (!f) {
      // Asked only after the lookup, so a table entry named "help" or "h" would win. The request
      // is returned as an error and therefore fails the parse.
      if (name == "help" || name == "h") return base::Error::New("flag: help requested");
      return base::Errorf("flag provided but not defined: -%s", name);
    }
    // A boolean never takes the next argument: in "-unattended false" the flag becomes true, and
    // "false" then ends the parse as the first non-flag. Turning one off needs
    // "-unattended=false".
    if (f->isBool) {
      if (base::Error err = f->set(o, value.value_or("true"))) {
        return base::Errorf("invalid boolean value %q for -%s: %v", std::string(value.value_or("")), name, err);
      }
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return base::Errorf("flag needs an argument: -%s", name);
      // The next argument is taken whatever it looks like, so "-engine -autostart" sets the engine
      // to "-autostart". The increment keeps the loop from reading it again as a flag.
      value = args[++i];
    }
    if (base::Error err = f->set(o, *value)) {
      return base::Errorf("invalid value %q for flag -%s: %v", std::string(*value), name, err);
    }
  }
  return {};
}

}  // namespace

std::string Usage() {
  std::vector<const flagDef*> sorted;
  for (const auto& f : flagTable()) sorted.push_back(&f);
  // Sorts pointers, which leaves the shared table untouched.
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->name < b->name; });
  std::string out = "Usage:\n";
  for (const flagDef* f : sorted) {
    out += "  -" + f->name;
    if (!f->isBool) out += " " + f->typeName;
    out += "\n    \t" + f->usage;
    if (!f->defaultText.empty()) out += " (default " + f->defaultText + ")";
    out += "\n";
  }
  return out;
}

std::string FlagsFile() { return paths::UserPaths().GroupDir("flags.json"); }

base::Result<Flags> Get(const std::string& path) {
  // A flag file is a handful of members; anything larger is not one.
  auto data = base::ReadFileLimited(path, 1 << 16);
  if (!data.ok()) {
    if (base::IsNotExist(data.error())) return Flags{};
    return data.error();
  }
  return decodeFlags(*data, path);
}

base::Result<Flags> decodeFlags(std::string_view data, const std::string& path) {
  Flags flags;
  if (base::Error err = base::json::Unmarshal(data, flags)) return base::Errorf("%s: %w", path, err);
  // Runs only when the member is present; 0 and 65535 are both accepted.
  if (flags.SegmentPort && (*flags.SegmentPort < 0 || *flags.SegmentPort > 65535)) {
    return base::Errorf("%s: segmentPort %d is not a port", path, *flags.SegmentPort);
  }
  return flags;
}

base::Result<BackendOptions> parseOptions(const std::vector<std::string>& args, const ParseContext& pc) {
  auto fail = [](const base::Error& err) { return base::Errorf("failed to parse args:%w", err); };
  BackendOptions o;
  std::vector<std::string> rest;
  if (args.size() > 1) rest.assign(args.begin() + 1, args.end());
  if (base::Error err = parseFlags(rest, o)) return fail(err);
  // parseInt only limits the value to an int, so 70000 gets through it and stops here. This comes
  // before the file is read, so a segmentPort there cannot rescue a bad flag.
  if (o.AnalyticsPort < 0 || o.AnalyticsPort > 65535) {
    return fail(base::Errorf("invalid value \"%d\" for flag -analytics-port: not a port", o.AnalyticsPort));
  }

  auto flags = Get(pc.flagsFile);
  if (!flags.ok()) return fail(flags.error());
  // The test is for presence, not for truth, so a false in the file also overrides a true flag.
  if (flags->AddHostNorvakInternalRegistry) o.AddHostNorvakInternalRegistry = *flags->AddHostNorvakInternalRegistry;
  if (flags->Unattended) {
    Log().Infof("unattended set to %v", *flags->Unattended);
    o.Unattended = *flags->Unattended;
  }
  if (flags->SegmentPort) {
    Log().Infof("using segment port %d", *flags->SegmentPort);
    o.AnalyticsPort = *flags->SegmentPort;
  }
  // Has to follow the file's overrides, or a member of flags.json could switch it back on.
  if (o.AddHostNorvakInternalRegistry && !pc.testMode) {
    Log().Warn("ignoring the internal registry switch: it is honoured in test runs only");
    o.AddHostNorvakInternalRegistry = false;
  }

  // The default endpoint is not empty, so a start without flags takes the warning branch. The
  // endpoint stays in the options either way.
  if (!o.TelemetryEndpoint.empty()) {
    if (o.Telemetry) {
      Log().Infof("using otlp endpoint %s", o.TelemetryEndpoint);
    } else {
      Log().Warnf("system telemetry disabled, custom otlp endpoint %q will be ignored", o.TelemetryEndpoint);
    }
  }
  return o;
}

}  // namespace norvak::corehost::inject
