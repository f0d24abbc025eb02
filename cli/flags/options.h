// The global options every command-line program shares: where the engine is, how to reach it
// with TLS, the configuration directory and the log level.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/cmdline.h"

namespace norvak::cli::flags {

inline constexpr const char* DefaultCaFile = "ca.pem";
inline constexpr const char* DefaultKeyFile = "key.pem";
inline constexpr const char* DefaultCertFile = "cert.pem";

struct TLSOptions {
  std::string CAFile, CertFile, KeyFile;
  bool InsecureSkipVerify = false;
};

struct ClientOptions {
  bool Debug = false;
  std::vector<std::string> Hosts;
  std::string LogLevel;
  bool TLS = false;
  bool TLSVerify = false;
  std::optional<TLSOptions> TLSOpts;  // absent: no TLS
  std::string Context;
  std::string ConfigDir;

  // The options point into this record: it must outlive the flag set and stay in place.
  void InstallFlags(base::cmdline::FlagSet& flags);
  void SetDefaultOptions(const base::cmdline::FlagSet& flags);
};

// The process-wide log level; an unknown name ends the process with status 1.
void SetLogLevel(const std::string& logLevel);

}  // namespace norvak::cli::flags
