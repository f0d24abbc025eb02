/*
 * Holds the state a command line run shares: streams, config file, context store, chosen context
 * and engine client. Construction applies options, and Initialize then records the flags, reloads
 * the config and settles the context, without contacting the engine. The first accessor that needs
 * the engine triggers a one-time step that resolves the endpoint, builds a client unless an option
 * supplied one, and pings. Its outcome, good or bad, is kept for later callers. Free helpers at
 * the end check output paths and strip the CLI's own telemetry attributes from the environment.
 */
#include "cli/command/cli.h"

#include "registry/trust/prompt.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "base/csv.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/time.h"
#include "base/url.h"
#include "cli/command/telemetry.h"
#include "cli/config/config.h"
#include "cli/opts/hosts.h"
#include "engineclient/errdefs/errdefs.h"
#include "platform/filepath.h"
#include "registry/service/service.h"

namespace norvak::cli::command {
namespace {

namespace client = engineclient::client;

// Unset and empty variables both come back as "", so callers cannot tell them apart.
std::string envText(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A boolean setting: absent when unset or empty, else its value (or the parse error).
std::optional<base::Result<bool>> envBool(const char* name) {
  const std::string v = envText(name);
  if (v.empty()) return std::nullopt;
  return base::ParseBool(v);
}

constexpr const char* kCustomHeadersEnv = "NORVAK_CUSTOM_HEADERS";

}  // namespace

std::string statusError::Message() const { return base::Sprintf("Status: %s, Code: %d", Status, StatusCode); }

const base::Error& ErrPromptTerminated() {
  // One shared instance, classed as cancelled so that callers can recognise it by kind as well as
  // by message.
  static const base::Error err = engineclient::errdefs::Cancelled(base::Error::New("prompt terminated"));
  return err;
}

std::string UserAgent() { return "Norvak-Client/unknown-version (windows)"; }

// Options

CLIOption WithContentTrustFromEnv() {
  return [](NorvakCli& cli) -> base::Error {
    // Starts from off, so an unset or empty variable leaves content trust disabled.
    cli.contentTrust_ = false;
    if (auto v = envBool("NORVAK_CONTENT_TRUST")) {
      // A value that is not a boolean switches content trust on as well.
      cli.contentTrust_ = !v->ok() || **v;
    }
    return {};
  };
}

CLIOption WithDefaultContextStoreConfig() {
  return [](NorvakCli& cli) -> base::Error {
    cli.contextStoreConfig_ = DefaultContextStoreConfig();
    return {};
  };
}

CLIOption WithStandardStreams() {
  return [](NorvakCli& cli) -> base::Error {
    cli.in_ = streams::NewIn(STDIN_FILENO);
    cli.out_ = streams::NewOut(STDOUT_FILENO);
    cli.err_ = streams::NewOut(STDERR_FILENO);
    return {};
  };
}

CLIOption WithEnableGlobalMeterProvider() {
  return [](NorvakCli& cli) -> base::Error {
    cli.enableGlobalMeter_ = true;
    return {};
  };
}

CLIOption WithEnableGlobalTracerProvider() {
  return [](NorvakCli& cli) -> base::Error {
    cli.enableGlobalTracer_ = true;
    return {};
  };
}

CLIOption WithInitializeClient(std::function<base::Result<client::ClientPtr>(NorvakCli&)> makeClient) {
  // The factory runs when the option is applied, not here. A client set this way makes
  // initialize() skip building its own, though the endpoint is still resolved.
  return [makeClient = std::move(makeClient)](NorvakCli& cli) -> base::Error {
    auto c = makeClient(cli);
    if (!c.ok()) return c.error();
    cli.client_ = *c;
    return {};
  };
}

base::Result<std::unique_ptr<NorvakCli>> NewNorvakCli(const std::vector<CLIOption>& ops) {
  // The defaults come first so that the caller's options, applied after them, can override what
  // they set.
  std::vector<CLIOption> all = {WithContentTrustFromEnv(), WithDefaultContextStoreConfig(), WithStandardStreams()};
  all.insert(all.end(), ops.begin(), ops.end());
  std::unique_ptr<NorvakCli> cli(new NorvakCli());
  if (auto err = cli->Apply(all)) return err;
  return cli;
}

base::Error NorvakCli::Apply(const std::vector<CLIOption>& ops) {
  // Stops at the first failure; changes made by the options before it stay in place.
  for (const auto& op : ops) {
    if (auto err = op(*this)) return err;
  }
  return {};
}

void NorvakCli::warn(std::string_view line) {
  if (err_) err_->Write(std::string(line) + "\n").IgnoreError();  // nowhere else to report a failed write
}

config::configfile::ConfigFile& NorvakCli::ConfigFile() {
  // Loaded on first use and then cached until Initialize drops it. The returned reference points
  // into that cache, so it must not be held across Initialize.
  if (!configFile_) {
    std::ostringstream warnings;
    configFile_ = config::LoadDefaultConfigFile(warnings);
    if (!warnings.str().empty() && err_) err_->Write(warnings.str()).IgnoreError();  // as above
  }
  return *configFile_;
}

// Initialisation

DefaultContextOptions defaultContextOptions(const std::optional<flags::ClientOptions>& opts) {
  DefaultContextOptions o;
  // Without parsed flags the result is all defaults; TLS is switched on below only when TLS
  // options were given.
  if (!opts) return o;
  o.Hosts = opts->Hosts;
  if (opts->TLSOpts) {
    o.TLS = true;
    o.CAFile = opts->TLSOpts->CAFile;
    o.CertFile = opts->TLSOpts->CertFile;
    o.KeyFile = opts->TLSOpts->KeyFile;
    o.SkipTLSVerify = opts->TLSOpts->InsecureSkipVerify;
  }
  return o;
}

// Picks the context by falling precedence: --context, --host, NORVAK_HOST, NORVAK_CONTEXT, the
// config file's current context, then the default. An explicit host means the default context, so
// with NORVAK_HOST set and NORVAK_CONTEXT=prod the answer is the default, not prod.
std::string resolveContextName(const flags::ClientOptions* opts, const config::configfile::ConfigFile* config) {
  if (opts && !opts->Context.empty()) return opts->Context;
  if (opts && !opts->Hosts.empty()) return DefaultContextName;
  if (envText("NORVAK_HOST").empty()) {
    if (std::string ctx = envText("NORVAK_CONTEXT"); !ctx.empty()) return ctx;
    if (config && !config->CurrentContext.empty()) return config->CurrentContext;
  }
  return DefaultContextName;
}

base::Error NorvakCli::Initialize(const flags::ClientOptions& opts, const std::vector<CLIOption>& ops) {
  if (auto err = Apply(ops)) return err;
  flags::SetLogLevel(opts.LogLevel);
  // Must precede the config load below, which would otherwise read from the previous directory.
  if (!opts.ConfigDir.empty()) config::SetDir(opts.ConfigDir);
  if (opts.Debug) {
    ::setenv("DEBUG", "1", 1);
    // Comes after the --log-level setting so that debug mode wins over it.
    flags::SetLogLevel("debug");
  }
  if (!opts.Hosts.empty() && !opts.Context.empty()) {
    return base::Error::New("conflicting options: cannot specify both --host and --context");
  }
  options_ = opts;
  // Drops any copy loaded before the flags were known, and the next call loads it again at once so
  // that its warnings appear here and the context can be resolved from it.
  configFile_.reset();
  ConfigFile();
  currentContext_ = resolveContextName(&*options_, &*configFile_);
  auto storeConfig = contextStoreConfig_.value_or(DefaultContextStoreConfig());
  // The wrapper adds the default context to the stored ones, computing it through the callback.
  // The lambda holds its own copies of the options and store config, so it does not depend on this
  // function's locals.
  contextStore_ = std::make_unique<ContextStoreWithDefault>(
      context::store::New(config::ContextStoreDir(), storeConfig),
      [o = defaultContextOptions(options_), storeConfig] { return ResolveDefaultContext(o, storeConfig); });
  if (enableGlobalMeter_) createGlobalMeterProvider(baseCtx, *this);
  if (enableGlobalTracer_) createGlobalTracerProvider(baseCtx, *this);
  // Runs after the providers above are created, so they are set up while the variable still has
  // its original value.
  filterResourceAttributesEnvvar();
  return {};
}

// Reads the context's metadata, extracts the endpoint from it and then attaches the TLS material
// from the same store. The first step to fail ends the chain with its own error.
base::Result<context::norvak::Endpoint> resolveNorvakEndpoint(context::store::Reader* s, std::string_view contextName) {
  if (!s) return base::Error::New("no context store initialized");
  auto meta = s->GetMetadata(contextName);
  if (!meta.ok()) return meta.error();
  auto ep = context::norvak::EndpointFromContext(*meta);
  if (!ep.ok()) return ep.error();
  return context::norvak::WithTLSData(*s, contextName, *ep);
}

base::Result<context::norvak::Endpoint> NorvakCli::getNorvakEndPoint() {
  // The default context is worked out from the flags directly and does not need the store; any
  // other name does, and fails if Initialize has not created one.
  if (currentContext_ == DefaultContextName) return resolveDefaultNorvakEndpoint(defaultContextOptions(options_));
  return resolveNorvakEndpoint(contextStore_.get(), currentContext_);
}

client::Opt withCustomHeadersFromEnv() {
  return [](client::Client& c) -> base::Error {
    const std::string value = envText(kCustomHeadersEnv);
    // With the variable unset or empty the option succeeds without touching the client's headers.
    if (value.empty()) return {};
    auto fields = base::ReadCSVRecord(value);
    if (!fields.ok()) {
      return engineclient::errdefs::InvalidParameter(base::Errorf(
          "failed to parse custom headers from %s environment variable: value must be formatted as "
          "comma-separated key=value pairs",
          kCustomHeadersEnv));
    }
    std::map<std::string, std::string> headers;
    for (const auto& field : *fields) {
      const auto eq = field.find('=');
      // When there is no '=', eq is npos and substr takes the whole field. The key is therefore
      // known before the checks: "=x" fails for its empty key, while "foo" passes that one and
      // fails for the missing "=".
      const std::string key(base::TrimSpace(std::string_view(field).substr(0, eq)));
      if (key.empty()) {
        return engineclient::errdefs::InvalidParameter(base::Errorf(
            "failed to set custom headers from %s environment variable: value contains a key=value pair "
            "with an empty key: '%s'",
            kCustomHeadersEnv, field));
      }
      if (eq == std::string::npos) {
        return engineclient::errdefs::InvalidParameter(base::Errorf(
            "failed to set custom headers from %s environment variable: missing \"=\" in key=value pair: '%s'",
            kCustomHeadersEnv, field));
      }
      // Only the first '=' splits, and the value is kept untrimmed: " a=1=2" gives key "a" and
      // value "1=2". Keys that are equal in canonical form share one entry, and the last one wins.
      headers[base::CanonicalHeaderKey(key)] = field.substr(eq + 1);
    }
    if (headers.empty()) return {};
    return client::WithHTTPHeaders(std::move(headers))(c);
  };
}

base::Result<client::ClientPtr> newAPIClientFromEndpoint(const context::norvak::Endpoint& ep,
                                                         const config::configfile::ConfigFile& config) {
  auto opts = ep.ClientOpts();
  if (!opts.ok()) return opts.error();
  if (!config.HTTPHeaders.empty()) opts->push_back(client::WithHTTPHeaders(config.HTTPHeaders));
  opts->push_back(withCustomHeadersFromEnv());
  opts->push_back(client::WithUserAgent(UserAgent()));
  return client::NewClientWithOpts(std::move(*opts));
}

base::Error NorvakCli::initialize() {
  // call_once makes this safe to call from every accessor: the work runs once, and a failure is
  // stored in initErr_ and returned again on later calls without a retry.
  std::call_once(init_, [this] {
    auto ep = getNorvakEndPoint();
    if (!ep.ok()) {
      initErr_ = base::Wrap(ep.error(), "unable to resolve norvak endpoint");
      return;
    }
    // Stored before the client is built, so NorvakEndpoint can still return it if building the
    // client fails.
    norvakEndpoint_ = *ep;
    if (!client_) {
      auto c = newAPIClientFromEndpoint(norvakEndpoint_, ConfigFile());
      if (!c.ok()) {
        initErr_ = c.error();
        return;
      }
      client_ = *c;
    }
    initializeFromClient();
  });
  return initErr_;
}

void NorvakCli::initializeFromClient() {
  // A zero initTimeout means the two-second default, which keeps a silent engine from holding up a
  // command for long.
  const base::Duration limit = initTimeout.count() ? initTimeout : base::Duration(std::chrono::seconds(2));
  auto [ctx, cancel] = base::WithTimeout(baseCtx, limit);
  auto [ping, err] = client_->Ping(ctx);
  if (err) {
    // An engine that does not answer is no failure here: commands that need it say so.
    serverInfo_ = {};
    serverInfo_.HasExperimental = true;
    // A failed ping may still carry the engine's API version; if so, it is used for negotiation
    // all the same.
    if (!ping.APIVersion.empty()) client_->NegotiateAPIVersionPing(ping);
  } else {
    // Filled by position, so the order here must match the order of ServerInfo's fields.
    serverInfo_ = {ping.Experimental, ping.OSType, ping.BuilderVersion, ping.SwarmStatus};
    client_->NegotiateAPIVersionPing(ping);
  }
  cancel();
}

// Accessors

client::ClientPtr NorvakCli::Client() {
  // Ends the process with status 1 when initialisation failed, so callers need not check for that.
  // The other accessors carry on with whatever facts they have.
  if (auto err = initialize()) {
    warn("Failed to initialize: " + err.Message());
    std::exit(1);
  }
  return client_;
}

command::ServerInfo NorvakCli::ServerInfo() {
  initialize().IgnoreError();  // the facts stay empty; Client reports the failure
  return serverInfo_;
}

std::string NorvakCli::CurrentVersion() {
  initialize().IgnoreError();  // without a client the library's own version is in use
  return client_ ? client_->ClientVersion() : DefaultVersion();
}

context::norvak::Endpoint NorvakCli::NorvakEndpoint() {
  // A failure is only warned about; if the endpoint itself could not be resolved, the returned one
  // was never filled in.
  if (auto err = initialize()) warn(err.Message());
  return norvakEndpoint_;
}

std::unique_ptr<manifest::store::Store> NorvakCli::ManifestStore() {
  return manifest::store::NewStore(config::Dir() + "/manifests");
}

base::Result<norvak::registry::trust::Repository> NorvakCli::NotaryClient(
    const norvak::registry::service::RepositoryInfo& repo, const norvak::registry::trust::AuthConfig& auth,
    const std::vector<std::string>& actions) {
  namespace trust = norvak::registry::trust;
  trust::NotaryOptions o{config::Dir(), UserAgent(), trust::PromptRetriever(In().FD(), Out().FD())};
  return trust::GetNotaryRepository(o, repo, auth, actions);
}

std::unique_ptr<registry::client::RegistryClient> NorvakCli::RegistryClient(bool allowInsecure) {
  // Runs for each credential request and loads the config file itself instead of using the copy
  // cached by ConfigFile(). Warnings from that load are collected and dropped.
  auto resolver = [this](const base::Context&, const registry::client::IndexInfo& index) {
    std::string server = index.Name;
    // Credentials for the official index are looked up under its server address rather than its
    // index name.
    if (index.Official) server = std::string(norvak::registry::service::OfficialIndexServer);
    std::ostringstream warnings;
    auto file = config::LoadDefaultConfigFile(warnings);
    auto [auth, err] = file.GetAuthConfig(server);
    err.IgnoreError();  // a failed lookup gives empty credentials, as a missing entry does
    return auth;
  };
  return registry::client::NewRegistryClient(resolver, UserAgent(), allowInsecure);
}

// Decides in order: the environment variable, a "builder" alias in the config, the engine's
// answer. Only the last step contacts the engine, so the first two work without one.
base::Result<bool> NorvakCli::CraftmillEnabled() {
  if (auto v = envBool("NORVAK_CRAFTMILL")) {
    if (!v->ok()) return base::Wrap(v->error(), "NORVAK_CRAFTMILL environment variable expects boolean value");
    return **v;
  }
  if (ConfigFile().Aliases.contains("builder")) return true;
  initialize().IgnoreError();  // an engine that did not answer leaves the facts empty
  if (serverInfo_.CraftmillVersion == "2") return true;
  // An engine that did not answer leaves OSType empty, which is not "windows", so the result is
  // true.
  return serverInfo_.OSType != "windows";
}

bool NorvakCli::HooksEnabled() {
  for (const char* name : {"NORVAK_CLI_HOOKS", "NORVAK_CLI_HINTS"}) {
    // The first variable that is set decides, even if its value is not a boolean, which counts as
    // false. With NORVAK_CLI_HOOKS=maybe and NORVAK_CLI_HINTS=1 the answer is false, and the
    // config file is not consulted.
    if (auto v = envBool(name)) return v->ok() && **v;
  }
  const auto& features = ConfigFile().Features;
  if (auto it = features.find("hooks"); it != features.end()) {
    auto v = base::ParseBool(it->second);
    return v.ok() && *v;
  }
  return false;
}

// Output paths

base::Error ValidateOutputPathFileMode(unsigned mode) {
  if (S_ISBLK(mode) || S_ISCHR(mode)) return base::Error::New("got a device");
  // Pipes and sockets are accepted along with files, directories and links; what remains is a mode
  // of no known type.
  if (!S_ISREG(mode) && !S_ISDIR(mode) && !S_ISLNK(mode) && !S_ISFIFO(mode) && !S_ISSOCK(mode)) {
    return base::Error::New("got an irregular file");
  }
  return {};
}

base::Error ValidateOutputPath(const std::string& path) {
  const std::string cleaned = platform::Clean(path);
  const auto slash = cleaned.rfind('/');
  // Takes the parent: "out/a.tar" gives "out", "/a" gives "/", and a bare "a" gives "", which
  // stands for the working directory and needs no check.
  const std::string dir = slash == std::string::npos ? "" : slash == 0 ? "/" : cleaned.substr(0, slash);
  struct stat st;
  if (!dir.empty() && dir != "." && ::stat(dir.c_str(), &st) != 0) {
    return base::Errorf("invalid output path: directory %q does not exist", dir);
  }
  if (::stat(path.c_str(), &st) != 0) {
    // A path that does not exist yet is fine, since its parent was checked above.
    if (errno == ENOENT) return {};
    return base::PathErrno("stat", path, errno);
  }
  // stat follows symbolic links, so a link is judged by its target.
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
    if (auto err = ValidateOutputPathFileMode(st.st_mode)) {
      return base::Errorf("invalid output path: %q must be a directory or a regular file: %w", path, err);
    }
  }
  return {};
}

// Drops the entries whose key starts with "norvak.cli." and joins the rest in their order:
// "a=1,norvak.cli.x=2,b=3" becomes "a=1,b=3". An entry without '=' is kept whatever its text.
std::string filterResourceAttributes(std::string_view value) {
  if (base::TrimSpace(value).empty()) return "";
  std::string kept;
  bool first = true;
  for (const auto& entry : base::Split(value, ",")) {
    const auto eq = entry.find('=');
    if (eq != std::string::npos && entry.substr(0, eq).starts_with("norvak.cli.")) continue;
    kept += (first ? "" : ",") + entry;
    first = false;
  }
  return kept;
}

void filterResourceAttributesEnvvar() {
  const std::string value = envText("OTEL_RESOURCE_ATTRIBUTES");
  if (value.empty()) return;
  // When nothing is left the variable is removed rather than set to an empty text.
  if (std::string kept = filterResourceAttributes(value); !kept.empty()) {
    ::setenv("OTEL_RESOURCE_ATTRIBUTES", kept.c_str(), 1);
  } else {
    ::unsetenv("OTEL_RESOURCE_ATTRIBUTES");
  }
}

}  // namespace norvak::cli::command
