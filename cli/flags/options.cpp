/*
 * Defines the client's global flags and settles the options that depend on each other.
 * InstallFlags registers the flags with defaults from the environment and config folder; after
 * parsing, SetDefaultOptions uses what was set to decide on TLS and its files. SetLogLevel applies
 * a level name to the process logger.
 */
#include "cli/flags/options.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "base/strings.h"
#include "cli/config/config.h"
#include "cli/opts/opts.h"
#include "common/pkg/logger/logger.h"

namespace norvak::cli::flags {
namespace {

// Unset and empty variables look the same to callers.
std::string envText(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Read once, when the program starts.
struct packageState {
  std::string certPath = envText("NORVAK_CERT_PATH");
  // Any non-empty value switches this on, even "0" or "false".
  bool tls = !envText("NORVAK_TLS").empty();
  bool tlsVerify = !envText("NORVAK_TLS_VERIFY").empty();
};
packageState& state() {
  // The environment is read at the first call, so later changes to it have no effect.
  static packageState s;
  return s;
}

std::string join(const std::string& dir, const char* file) { return dir.empty() ? file : dir + "/" + file; }

bool missing(const std::string& path) {
  struct stat st;
  // Only a file that does not exist counts as missing. One that is there but cannot be reached
  // keeps its path.
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

void ClientOptions::InstallFlags(base::cmdline::FlagSet& flags) {
  auto& st = state();
  if (st.certPath.empty()) st.certPath = config::Dir();
  flags.StringVar(&ConfigDir, "config", "", config::Dir(), "Location of client config files");
  flags.BoolVar(&Debug, "debug", "D", false, "Enable debug mode");
  flags.StringVar(&LogLevel, "log-level", "l", "info",
                  R"(Set the logging level ("debug", "info", "warn", "error", "fatal"))");
  flags.BoolVar(&TLS, "tls", "", st.tls, "Use TLS; implied by --tlsverify");
  flags.BoolVar(&TLSVerify, "tlsverify", "", st.tlsVerify, "Use TLS and verify the remote");

  // Filled before the flags below take pointers into it. Those pointers need this object to stay
  // in place until parsing ends.
  TLSOpts = TLSOptions{join(st.certPath, DefaultCaFile), join(st.certPath, DefaultCertFile),
                       join(st.certPath, DefaultKeyFile), false};
  flags.Var(std::make_shared<opts::QuotedString>(&TLSOpts->CAFile), "tlscacert", "",
            "Trust certs signed only by this CA");
  flags.Var(std::make_shared<opts::QuotedString>(&TLSOpts->CertFile), "tlscert", "", "Path to TLS certificate file");
  flags.Var(std::make_shared<opts::QuotedString>(&TLSOpts->KeyFile), "tlskey", "", "Path to TLS key file");

  flags.Var(std::make_shared<opts::NamedListOpts>("hosts", &Hosts), "host", "H", "Daemon socket to connect to");
  flags.StringVar(&Context, "context", "c", "",
                  R"(Name of the context to use to connect to the daemon (overrides NORVAK_HOST env var and default context set with "norvak context use"))");
}

void ClientOptions::SetDefaultOptions(const base::cmdline::FlagSet& flags) {
  // Giving the flag is enough, whatever its value: --tlsverify=false turns TLS on, and
  // InsecureSkipVerify then becomes true below.
  if (flags.Changed("tlsverify") || TLSVerify) TLS = true;
  if (!TLS) {
    TLSOpts.reset();
    return;
  }
  if (!TLSOpts) TLSOpts.emplace();
  TLSOpts->InsecureSkipVerify = !TLSVerify;
  // Default files that are not there are not asked for; a file named on the command line is.
  if (!flags.Changed("tlscert") && missing(TLSOpts->CertFile)) TLSOpts->CertFile.clear();
  // The CA path gets no such check: it stays set even if the file is absent.
  if (!flags.Changed("tlskey") && missing(TLSOpts->KeyFile)) TLSOpts->KeyFile.clear();
}

void SetLogLevel(const std::string& logLevel) {
  using logger::Level;
  auto& log = *logger::ProcessLogger();
  // An empty name means info, not an error.
  if (logLevel.empty()) {
    log.SetLevel(Level::Info);
    return;
  }
  static const std::pair<const char*, Level> names[] = {
      {"panic", Level::Panic}, {"fatal", Level::Fatal}, {"error", Level::Error}, {"warn", Level::Warn},
      {"warning", Level::Warn}, {"info", Level::Info},  {"debug", Level::Debug}, {"trace", Level::Trace}};
  // Case does not matter, so "WARN" and "warning" both give Level::Warn.
  const std::string lower = base::ToLower(logLevel);
  for (const auto& [name, level] : names) {
    if (lower == name) {
      log.SetLevel(level);
      return;
    }
  }
  // An unknown name ends the process with status 1, so callers get no error to handle.
  std::fprintf(stderr, "Unable to parse logging level: %s\n", logLevel.c_str());
  std::exit(1);
}

}  // namespace norvak::cli::flags
