// The command-line object: the one value through which a command-line program reaches its
// configuration file, its context store, the engine client of the current context, its
// standard streams and the registry client. The engine is dialled only when first needed.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "cli/command/defaultcontext.h"
#include "cli/command/telemetry.h"
#include "cli/config/config.h"
#include "cli/context/norvak/endpoint.h"
#include "cli/flags/options.h"
#include "cli/manifest/store/store.h"
#include "cli/registry/client/client.h"
#include "cli/streams/streams.h"
#include "registry/trust/trust.h"
#include "engineclient/api/types/types.h"
#include "engineclient/client/client.h"

namespace norvak::cli::command {

struct ServerInfo {
  bool HasExperimental = false;
  std::string OSType;
  std::string CraftmillVersion;
  std::optional<engineclient::api::types::swarm::Status> SwarmStatus;
};

// An exit status a command asks for, with its text.
class statusError : public base::ErrorImpl {
 public:
  statusError(std::string status, int code) : Status(std::move(status)), StatusCode(code) {}
  std::string Message() const override;
  std::string Status;
  int StatusCode;
};

// What interactive prompts answer when their input ends; classed as cancelled.
const base::Error& ErrPromptTerminated();

class NorvakCli;
using CLIOption = std::function<base::Error(NorvakCli&)>;

class Streams {
 public:
  virtual ~Streams() = default;
  virtual streams::Out& Err() = 0;
  virtual streams::In& In() = 0;
  virtual streams::Out& Out() = 0;
};

class Cli : public Streams, public config::Provider {
 public:
  virtual base::Error Apply(const std::vector<CLIOption>& ops) = 0;
  virtual base::Result<bool> CraftmillEnabled() = 0;
  virtual engineclient::client::ClientPtr Client() = 0;
  virtual std::unique_ptr<context::store::Store>& ContextStore() = 0;
  virtual bool ContentTrustEnabled() const = 0;
  virtual std::string CurrentContext() const = 0;
  virtual std::string CurrentVersion() = 0;
  virtual std::string DefaultVersion() const = 0;
  virtual context::norvak::Endpoint NorvakEndpoint() = 0;
  virtual std::unique_ptr<manifest::store::Store> ManifestStore() = 0;
  virtual std::unique_ptr<registry::client::RegistryClient> RegistryClient(bool allowInsecure) = 0;
  // Content trust for a repository, asking key passphrases on this object's streams.
  virtual base::Result<norvak::registry::trust::Repository> NotaryClient(
      const norvak::registry::service::RepositoryInfo& repo, const norvak::registry::trust::AuthConfig& auth,
      const std::vector<std::string>& actions) = 0;
  virtual command::ServerInfo ServerInfo() = 0;
  virtual void SetIn(streams::In in) = 0;
  virtual const telemetry::Attributes& Resource() = 0;
  // The process-wide providers installed now: ones that do nothing until telemetry starts.
  virtual command::TracerProvider TracerProvider() const = 0;
  virtual command::MeterProvider MeterProvider() const = 0;
};

class NorvakCli : public Cli {
 public:
  base::Error Apply(const std::vector<CLIOption>& ops) override;
  base::Result<bool> CraftmillEnabled() override;
  // Ends the process with status 1 when the engine endpoint cannot be resolved.
  engineclient::client::ClientPtr Client() override;
  config::configfile::ConfigFile& ConfigFile() override;
  std::unique_ptr<context::store::Store>& ContextStore() override { return contextStore_; }
  bool ContentTrustEnabled() const override { return contentTrust_; }
  std::string CurrentContext() const override { return currentContext_; }
  std::string CurrentVersion() override;
  std::string DefaultVersion() const override { return std::string(engineclient::client::DefaultVersion); }
  context::norvak::Endpoint NorvakEndpoint() override;
  streams::Out& Err() override { return *err_; }
  streams::In& In() override { return *in_; }
  streams::Out& Out() override { return *out_; }
  std::unique_ptr<manifest::store::Store> ManifestStore() override;
  std::unique_ptr<registry::client::RegistryClient> RegistryClient(bool allowInsecure) override;
  base::Result<norvak::registry::trust::Repository> NotaryClient(const norvak::registry::service::RepositoryInfo& repo,
                                                                const norvak::registry::trust::AuthConfig& auth,
                                                                const std::vector<std::string>& actions) override;
  command::ServerInfo ServerInfo() override;
  void SetIn(streams::In in) override { in_ = std::move(in); }
  const telemetry::Attributes& Resource() override { return res.Get(); }
  command::TracerProvider TracerProvider() const override { return telemetry::GlobalTracerProvider(); }
  command::MeterProvider MeterProvider() const override { return telemetry::GlobalMeterProvider(); }
  bool HooksEnabled();

  // Everything that needs no engine; the engine is reached on first use of an accessor.
  base::Error Initialize(const flags::ClientOptions& opts, const std::vector<CLIOption>& ops = {});

  // Time allowed for the first ping (zero: 2 s); the parent of the first ping.
  base::Duration initTimeout{};
  base::Context baseCtx = base::Context::Background();
  // Set or extended before the providers are made, which takes it as their resource.
  telemetryResource res;

 private:
  friend base::Result<std::unique_ptr<NorvakCli>> NewNorvakCli(const std::vector<CLIOption>& ops);
  friend CLIOption WithContentTrustFromEnv();
  friend CLIOption WithDefaultContextStoreConfig();
  friend CLIOption WithStandardStreams();
  friend CLIOption WithEnableGlobalMeterProvider();
  friend CLIOption WithEnableGlobalTracerProvider();
  friend CLIOption WithInitializeClient(
      std::function<base::Result<engineclient::client::ClientPtr>(NorvakCli&)> makeClient);

  NorvakCli() = default;
  base::Error initialize();
  base::Result<context::norvak::Endpoint> getNorvakEndPoint();
  void initializeFromClient();
  void warn(std::string_view line);

  std::optional<config::configfile::ConfigFile> configFile_;
  std::optional<flags::ClientOptions> options_;
  std::optional<streams::In> in_;
  std::optional<streams::Out> out_, err_;
  engineclient::client::ClientPtr client_;
  command::ServerInfo serverInfo_;
  bool contentTrust_ = false;
  std::unique_ptr<context::store::Store> contextStore_;
  std::string currentContext_;
  std::once_flag init_;
  base::Error initErr_;
  context::norvak::Endpoint norvakEndpoint_;
  std::optional<context::store::Config> contextStoreConfig_;
  bool enableGlobalMeter_ = false;
  bool enableGlobalTracer_ = false;
};

base::Result<std::unique_ptr<NorvakCli>> NewNorvakCli(const std::vector<CLIOption>& ops = {});

CLIOption WithContentTrustFromEnv();
CLIOption WithDefaultContextStoreConfig();
CLIOption WithStandardStreams();
CLIOption WithEnableGlobalMeterProvider();
CLIOption WithEnableGlobalTracerProvider();
CLIOption WithInitializeClient(std::function<base::Result<engineclient::client::ClientPtr>(NorvakCli&)> makeClient);

// "Norvak-Client/<version> (windows)".
std::string UserAgent();

// The default context's options, from the global options.
DefaultContextOptions defaultContextOptions(const std::optional<flags::ClientOptions>& opts);
std::string resolveContextName(const flags::ClientOptions* opts, const config::configfile::ConfigFile* config);
base::Result<context::norvak::Endpoint> resolveNorvakEndpoint(context::store::Reader* s, std::string_view contextName);
base::Result<engineclient::client::ClientPtr> newAPIClientFromEndpoint(const context::norvak::Endpoint& ep,
                                                                       const config::configfile::ConfigFile& config);
// Headers from NORVAK_CUSTOM_HEADERS: comma-separated key=value fields (RFC 4180 quoting).
engineclient::client::Opt withCustomHeadersFromEnv();

// This library's own entries ("norvak.cli." keys) out of OTEL_RESOURCE_ATTRIBUTES, so programs
// started from here do not report them as theirs.
std::string filterResourceAttributes(std::string_view value);
void filterResourceAttributesEnvvar();

base::Error ValidateOutputPath(const std::string& path);
base::Error ValidateOutputPathFileMode(unsigned mode);

}  // namespace norvak::cli::command
