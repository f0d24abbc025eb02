#include "cli/command/telemetry.h"

#include <errno.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cctype>
#include <mutex>

#include "base/format.h"
#include "base/json_any.h"
#include "base/url.h"
#include "cli/command/cli.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/telemetry/metrics.h"
#include "common/pkg/telemetry/otel.h"
#include "platform/filepath.h"

namespace norvak::cli::command {
namespace {

// The telemetry library's global error handler: telemetry never fails a command.
void otelError(const base::Error& err) { logger::Component("otel").Debugf("%v", err); }

std::string envText(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The "otel" member of the current context's metadata, when it is an object.
std::optional<base::json::Any> otelMember(NorvakCli& cli) {
  auto& store = cli.ContextStore();
  if (!store) {
    otelError(base::Error::New("no context store initialized"));
    return std::nullopt;
  }
  auto meta = store->GetMetadata(cli.CurrentContext());
  if (!meta.ok()) {
    otelError(meta.error());
    return std::nullopt;
  }
  const auto* nc = context::store::As<NorvakContext>(meta->Metadata);
  if (!nc || !nc->AdditionalFields) return base::json::Any();
  auto it = nc->AdditionalFields->find("otel");
  if (it == nc->AdditionalFields->end()) return base::json::Any();
  base::json::Any value = base::json::Any::parse(it->second.bytes, nullptr, false);
  if (!value.is_object()) {
    otelError(base::Errorf("unexpected type for field %q: %s (expected: %s)", "otel",
                           value.is_string()   ? "string"
                           : value.is_array()  ? "[]interface {}"
                           : value.is_number() ? "float64"
                           : value.is_boolean() ? "bool"
                                               : "<nil>",
                           "map[string]interface {}"));
    return base::json::Any();
  }
  return value;
}

std::once_flag providersOnce;

std::string programName() { return platform::Base(program_invocation_name ? program_invocation_name : "norvak"); }

void createProviders(const base::Context& ctx, NorvakCli& cli) {
  std::call_once(providersOnce, [&] {
    auto [endpoint, secure] = norvakExporterOTLPEndpoint(cli);
    (void)secure;  // the exporter speaks to local sockets only, where there is no TLS
    telemetry::OTelConfig config;
    config.InstrumentPrefix.clear();
    // The exporter of this build reaches a collector on a socket of this machine; any other
    // endpoint leaves the commands measured into providers without an exporter.
    if (endpoint.starts_with("unix://")) config.OTLPEndpoint = endpoint;
    config.Resource = cli.Resource();
    // The providers live as long as the process; each command flushes what it recorded.
    auto stop = telemetry::InitializeOTel(ctx, programName(), config);
    if (!stop.ok()) otelError(stop.error());
  });
}

}  // namespace

const telemetry::Attributes& telemetryResource::Get() {
  std::lock_guard lock(mu_);
  if (!resource_) {
    telemetry::OTelConfig config;
    auto built = telemetry::NewResource(programName(), config);
    if (!built.ok()) otelError(built.error());
    resource_ = built.ok() ? *built : telemetry::Attributes{};
    for (const auto& option : options_) {
      std::erase_if(*resource_, [&](const telemetry::Attribute& a) { return a.key == option.key; });
      resource_->push_back(option);
    }
    options_.clear();
  }
  return *resource_;
}

void telemetryResource::Set(telemetry::Attributes resource) {
  std::lock_guard lock(mu_);
  resource_ = std::move(resource);
}

void telemetryResource::AppendOptions(const telemetry::Attributes& options) {
  std::lock_guard lock(mu_);
  if (!resource_) options_.insert(options_.end(), options.begin(), options.end());
}

std::string unixSocketEndpoint(std::string_view urlPath) {
  std::string path(urlPath);
  if (!envText("WSL_DISTRO_NAME").empty()) {
    std::string p = path;
    for (auto& c : p) c = c == '\\' ? '/' : c;
    if (p.starts_with("//./")) {
      const std::string rest = p.substr(4);
      const auto slash = rest.find('/');
      if (slash != std::string::npos) {
        const std::string drive = rest.substr(0, slash);
        if (drive.size() == 2 && std::isalpha(static_cast<unsigned char>(drive[0])) && drive[1] == ':') {
          const std::string candidate = "mnt/" + std::string(1, static_cast<char>(std::tolower(drive[0]))) + "/" +
                                        rest.substr(slash + 1);
          if (::access(("/" + candidate).c_str(), F_OK) == 0) path = "/" + candidate;
        }
      }
    }
  }
  for (auto& c : path) c = c == '\\' ? '/' : c;
  return "unix://" + path;
}

std::pair<std::string, bool> norvakExporterOTLPEndpoint(NorvakCli& cli) {
  auto otel = otelMember(cli);
  if (!otel) return {"", false};
  std::string endpoint;
  if (otel->is_object()) {
    auto it = otel->find("OTEL_EXPORTER_OTLP_ENDPOINT");
    if (it != otel->end() && it->is_string()) endpoint = it->get<std::string>();
  }
  if (std::string env = envText("NORVAK_CLI_OTEL_EXPORTER_OTLP_ENDPOINT"); !env.empty()) endpoint = env;
  if (endpoint.empty()) return {"", false};
  auto u = base::ParseURL(endpoint);
  if (!u.ok()) {
    otelError(base::Errorf("norvak otel endpoint is invalid: %s", u.error()));
    return {"", false};
  }
  if (u->Scheme == "unix") return {unixSocketEndpoint(u->Path), false};
  if (u->Scheme == "http" || u->Scheme == "https") {
    return {platform::Clean(u->Host + "/" + u->Path), u->Scheme == "https"};
  }
  return {endpoint, false};
}

void createGlobalMeterProvider(const base::Context& ctx, NorvakCli& cli) { createProviders(ctx, cli); }
void createGlobalTracerProvider(const base::Context& ctx, NorvakCli& cli) { createProviders(ctx, cli); }

telemetry::Attributes BaseCommandAttributes(const base::cmdline::Command& cmd, Streams& streams) {
  std::string name = cmd.CommandPath();
  const auto sp = name.find(' ');
  name = sp == std::string::npos ? "" : name.substr(sp + 1);
  return {{"command.name", name},
          {"command.stdin.isatty", streams.In().IsTerminal()},
          {"command.stdout.isatty", streams.Out().IsTerminal()},
          {"command.stderr.isatty", streams.Err().IsTerminal()}};
}

telemetry::Attributes attributesFromError(const base::Error& err) {
  if (!err) return {{"command.status.code", int64_t{0}}};
  int64_t code = 1;
  // Only the error itself counts: a status wrapped in another error is a generic failure.
  if (auto* status = dynamic_cast<const statusError*>(err.get()); status && status->StatusCode != 0) {
    code = status->StatusCode;
  }
  return {{"command.error.type", std::string(base::Is(err, base::ErrCanceled) ? "canceled" : "generic")},
          {"command.status.code", code}};
}

std::function<void(const base::Error&)> StartInstrumentation(const base::cmdline::Command& cmd, Streams& streams) {
  telemetry::Attributes base = BaseCommandAttributes(cmd, streams);
  auto counter = telemetry::FloatCounter("command.time", "ms");
  const auto start = std::chrono::steady_clock::now();
  return [base = std::move(base), counter, start](const base::Error& err) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(50));
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    telemetry::Attributes attrs = base;
    for (auto& a : attributesFromError(err)) attrs.push_back(std::move(a));
    counter.Add(ctx, ms, attrs);
    if (auto flushErr = telemetry::ForceFlush(ctx)) otelError(flushErr);
    cancel();
  };
}

void InstrumentCommands(const base::Context&, base::cmdline::Command& root, Streams& streams) {
  base::cmdline::RunFunc before = root.PersistentPreRunE;
  root.PersistentPreRunE = [before, &streams](base::cmdline::Command& cmd, const std::vector<std::string>& args) {
    if (base::cmdline::RunFunc run = cmd.RunE) {
      cmd.RunE = [run, &streams](base::cmdline::Command& c, const std::vector<std::string>& a) {
        auto stop = StartInstrumentation(c, streams);
        base::Error err = run(c, a);
        stop(err);
        return err;
      };
    }
    return before ? before(cmd, args) : base::Error();
  };
}

}  // namespace norvak::cli::command
