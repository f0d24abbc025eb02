#include "common/cmd/corehost/internal/clicontext/clicontext.h"

#include <mutex>
#include <optional>
#include <sstream>

#include "base/no_destructor.h"
#include "base/strings.h"
#include "cli/command/cli.h"
#include "cli/command/defaultcontext.h"
#include "cli/config/config.h"
#include "cli/context/norvak/endpoint.h"
#include "common/cmd/corehost/internal/clicontext/logging.h"
#include "common/pkg/engine/engine.h"
#include "common/pkg/errordef/errordef.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/paths/paths.h"
#include "common/pkg/telemetry/trace.h"
#include "engineclient/errdefs/errdefs.h"
#include "platform/env.h"

namespace norvak::corehost::clicontext {

const logger::ComponentLogger& internal::log() {
  static const base::NoDestructor<logger::ComponentLogger> l(logger::Component("clicontext"));
  return *l;
}

const errordef::Helper& internal::errs() {
  static const errordef::Helper h = errordef::NewHelper("clicontext", {});
  return h;
}

namespace {

namespace store = cli::context::store;
using cli::command::NorvakContext;
using cli::context::norvak::EndpointMeta;

using internal::errs;
using internal::log;

constexpr const char* kDescription = "Norvak Desktop";

// A fresh command-line object for each operation, never kept: its configuration file is read
// again each time. One about to write the current context forces "default", so a broken current
// context cannot stand in the way of replacing it. Its errors come back; nothing is printed.
base::Result<std::unique_ptr<cli::command::NorvakCli>> initCLI(bool writesCurrentContext = false) {
  auto cli = cli::command::NewNorvakCli();
  if (!cli.ok()) return errs().Wrap(cli.error(), "creating Norvak CLI");
  cli::flags::ClientOptions opts;
  if (writesCurrentContext) opts.Context = cli::command::DefaultContextName;
  if (auto err = (*cli)->Initialize(opts)) return errs().Wrap(err, "initializing Norvak CLI");
  return std::move(*cli);
}

std::string hostOf(bool windowsContainers) {
  return paths::HostServiceSockets().NorvakHost(windowsContainers ? engine::Engine::Windows : engine::Engine::Linux);
}

bool isDesktopContext(std::string_view name) {
  return name == engine::CliContextName(engine::Engine::Linux) || name == engine::CliContextName(engine::Engine::Windows);
}

}  // namespace

base::Error retry(const base::Context& ctx, std::string_view name, const std::function<base::Error()>& op,
                  base::Duration wait, base::Duration limit) {
  base::Error err = op();
  if (!err) return {};
  log().Warnf("retrying operation '%s' due to an error", name);
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (ctx.WaitFor(wait)) {
      log().Warnf("retrying operation '%s' (context cancelled)", name);
      return ctx.Err();
    }
    err = op();
    if (!err) return {};
    if (std::chrono::steady_clock::now() >= deadline) {
      log().Warnf("retrying operation '%s' failed (%s)", name, err.Message());
      return err;
    }
  }
}

std::map<std::string, std::string> OtelMetadata() {
  std::string sock = paths::ToUNCPath(paths::HostServiceSockets().OTelUserAnalytics());
  return {{"OTEL_EXPORTER_OTLP_ENDPOINT", "unix://" + base::ReplaceAll(sock, "\\", "/")}};
}

namespace {

std::mutex& desktopContextsMutex() {
  static base::NoDestructor<std::mutex> mu;
  return *mu;
}

// Guarded by desktopContextsMutex().
std::optional<bool>& managedOtelConsent() {
  static std::optional<bool> consent;
  return consent;
}

}  // namespace

std::unique_lock<std::mutex> LockDesktopContexts() { return std::unique_lock(desktopContextsMutex()); }

void SetOtelConsentLocked(bool consent) { managedOtelConsent() = consent; }

void SetOtelConsentIfUnsetLocked(bool consent) {
  if (!managedOtelConsent()) managedOtelConsent() = consent;
}

base::Error Ensure(const base::Context& parent, const Config& config) {
  auto [ctx, span] = telemetry::NamedSpan(parent, "clicontext.Ensure");
  std::string target = engine::CliContextName(config.WindowsContainers ? engine::Engine::Windows : engine::Engine::Linux);
  {
    auto held = LockDesktopContexts();
    ExtraMeta extra;
    if (managedOtelConsent().value_or(config.OtelAutoDiscovery)) {
      auto otel = base::json::Marshal(OtelMetadata());
      if (otel.ok()) extra["otel"] = base::json::RawMessage{*otel};
    }
    if (auto err = EnsureDesktopContextExists(ctx, target, hostOf(config.WindowsContainers), std::move(extra))) {
      return errs().Wrap(err, "ensuring desktop context");
    }
  }
  auto current = Current();
  if (!current.ok()) return errs().Wrap(current.error(), "retrieving current context");
  if (config.UnconditionalSwitch) {
    if (config.CloudEnabled) {
      if (auto kind = CloudTypeByName(*current); kind.ok() && !kind->empty()) {
        log().Infof("current context (%s) is a Norvak cloud engine context, so no need to switch", *current);
        return {};
      }
    }
    log().Infof("switching context from %s -> %s", *current, target);
    return Set(ctx, target);
  }
  if (isDesktopContext(*current) && *current != target) {
    log().Infof("current context (%s) is a desktop context, so switching to %s", *current, target);
    return Set(ctx, target);
  }
  return {};
}

base::Error EnsureDesktopContextExists(const base::Context& ctx, const std::string& name, const std::string& host,
                                       ExtraMeta extra) {
  auto cli = initCLI();
  if (!cli.ok()) return cli.error();
  extra.erase("Description");
  NorvakContext want{kDescription, extra.empty() ? std::nullopt : std::optional<ExtraMeta>(std::move(extra))};
  EndpointMeta endpoint{host, false};
  if (auto got = (*cli)->ContextStore()->GetMetadata(name); got.ok()) {
    const NorvakContext* meta = store::As<NorvakContext>(got->Metadata);
    auto ep = cli::context::norvak::EndpointFromContext(*got);
    if (meta && *meta == want && ep.ok() && *ep == endpoint) {
      log().Infof("norvak cli context %s already up-to-date", name);
      return {};
    }
  }
  store::Metadata record{name, std::make_shared<store::Typed<NorvakContext>>(want),
                         {{cli::context::norvak::NorvakEndpoint, std::make_shared<store::Typed<EndpointMeta>>(endpoint)}}};
  auto& contexts = *(*cli)->ContextStore();
  if (auto err = retry(ctx, "create or update context", [&] { return contexts.CreateOrUpdate(record); })) {
    return errs().Wrap(err, "creating context " + name);
  }
  log().Infof("updated norvak cli context %s", name);
  return {};
}

base::Result<std::string> Current() {
  auto cli = initCLI();
  if (!cli.ok()) return cli.error();
  return (*cli)->ConfigFile().CurrentContext.empty() ? std::string(cli::command::DefaultContextName) : (*cli)->ConfigFile().CurrentContext;
}

base::Result<store::Metadata> CurrentMeta() {
  auto cli = initCLI();
  if (!cli.ok()) return cli.error();
  // An empty entry means "default" here as everywhere else, not a context named "".
  const std::string& name = (*cli)->ConfigFile().CurrentContext;
  return (*cli)->ContextStore()->GetMetadata(name.empty() ? std::string(cli::command::DefaultContextName) : name);
}

base::Result<std::string> GetNorvakHost(std::string_view name) {
  auto cli = initCLI();
  if (!cli.ok()) return cli.error();
  auto meta = (*cli)->ContextStore()->GetMetadata(name);
  if (!meta.ok()) return meta.error();
  auto ep = cli::context::norvak::EndpointFromContext(*meta);
  if (!ep.ok()) return errs().Wrap(ep.error(), "reading the engine endpoint of context " + std::string(name));
  return ep->Host;
}

base::Error Set(const base::Context& ctx, const std::string& name) {
  auto cli = initCLI(true);
  if (!cli.ok()) return cli.error();
  if (platform::LookupEnv("DEVHOME")) {
    log().Infof("NOT switching norvak cli context to %s", name);
    return {};
  }
  auto& file = (*cli)->ConfigFile();
  file.CurrentContext = name;
  if (auto err = retry(ctx, "save norvak config", [&] { return file.Save(); })) {
    return errs().Wrap(err, "enabling norvak context " + name);
  }
  log().Infof("switched to norvak cli context %s", name);
  return {};
}

base::Result<std::string> CloudTypeByName(std::string_view name) {
  auto cli = initCLI();
  if (!cli.ok()) return errs().Wrap(cli.error(), "checking if context is cloud-based");
  auto meta = (*cli)->ContextStore()->GetMetadata(name);
  if (!meta.ok()) return std::string();
  const NorvakContext* nc = store::As<NorvakContext>(meta->Metadata);
  if (!nc || !nc->AdditionalFields) return std::string();
  for (std::string_view key : {CadenzaMetadataKey, CloudMetadataKey}) {
    if (nc->AdditionalFields->contains(std::string(key))) return std::string(key);
  }
  return std::string();
}

namespace {
class manager : public Manager {
 public:
  base::Error Ensure(const base::Context& ctx, const Config& config) override { return clicontext::Ensure(ctx, config); }
};
}  // namespace

std::shared_ptr<Manager> NewManager() { return std::make_shared<manager>(); }

}  // namespace norvak::corehost::clicontext
