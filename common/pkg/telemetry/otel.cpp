/*
 * Builds the process's tracing and metrics pipeline and takes it down again. InitializeOTel
 * settles the resource attributes, creates one exporter that the tracer and meter providers share,
 * and installs both as the current providers. The function it returns uninstalls them and then
 * shuts them down. ForceFlush and the global getters look up the current providers at each call,
 * while a handle keeps the provider it was made with. With no endpoint configured nothing is
 * installed, and calls through empty handles do nothing and report success.
 */
#include "common/pkg/telemetry/otel.h"

#include <unistd.h>
#include <sys/utsname.h>

#include <cstdlib>

#include "base/format.h"
#include "base/sync.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/paths/paths.h"
#include "common/pkg/telemetry/provider.h"

namespace norvak::telemetry {

namespace {

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("tracing");
  return l;
}

// Keeps keys unique: a later value replaces the earlier one in its old place, and a new key goes
// to the end. The order of calls therefore decides which source wins.
void SetAttribute(Attributes& attrs, Attribute a) {
  for (auto& have : attrs) {
    if (have.key == a.key) {
      have.value = std::move(a.value);
      return;
    }
  }
  attrs.push_back(std::move(a));
}

// "k1=v1,k2=v2" of OTEL_RESOURCE_ATTRIBUTES (values percent-decoded), then OTEL_SERVICE_NAME.
Attributes EnvironmentResource() {
  Attributes out;
  if (const char* v = std::getenv("OTEL_RESOURCE_ATTRIBUTES")) {
    std::string_view rest = v;
    while (!rest.empty()) {
      // The list is split before anything is decoded, so an encoded comma ("%2C") stays inside its
      // value. Without a further comma, substr takes all that is left and rest becomes empty,
      // which ends the loop.
      size_t comma = rest.find(',');
      std::string_view pair = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      size_t eq = pair.find('=');
      if (eq == std::string_view::npos) continue;
      std::string key(base::TrimSpace(pair.substr(0, eq)));
      std::string_view raw = base::TrimSpace(pair.substr(eq + 1));
      std::string value;
      auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
      };
      for (size_t i = 0; i < raw.size(); ++i) {
        // Decodes only when two hex digits follow: "%2C" gives 2 << 4 | 12 = 44, a comma. The
        // bounds check comes first so that no digit is read past the end; anything malformed, such
        // as the end of "100%", is kept as it stands.
        if (raw[i] == '%' && i + 2 < raw.size() && hex(raw[i + 1]) >= 0 && hex(raw[i + 2]) >= 0) {
          value.push_back(static_cast<char>(hex(raw[i + 1]) << 4 | hex(raw[i + 2])));
          i += 2;
        } else {
          value.push_back(raw[i]);
        }
      }
      if (!key.empty()) SetAttribute(out, {key, value});
    }
  }
  // Applied last so that it beats a service.name from the list above. An empty variable counts as
  // unset.
  if (const char* v = std::getenv("OTEL_SERVICE_NAME"); v && *v) SetAttribute(out, {"service.name", std::string(v)});
  return out;
}

std::string HostName() {
  // Zeroed and filled to one byte less than its size, so the text is terminated even if the name
  // was cut short.
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace

namespace internal {

base::Result<Attributes> newResource(const std::string& service_name, const OTelConfig& config) {
  // The only failure here. A system call that fails merely leaves its attributes out or, for the
  // host name, empty.
  if (service_name.empty()) return base::Error::New("ServiceName is required");
  Attributes attrs;
  SetAttribute(attrs, {"host.name", HostName()});
  struct utsname u {};
  if (uname(&u) == 0) {
    SetAttribute(attrs, {"os.type", base::ToLower(u.sysname)});
    SetAttribute(attrs, {"os.description", base::Sprintf("%s %s", u.sysname, u.release)});
  }
  SetAttribute(attrs, {"service.name", service_name});
  SetAttribute(attrs, {"os.arch", std::string("amd64")});
  auto mode = paths::CurrentMode();
  SetAttribute(attrs, {"is.host", mode == paths::ModeHost || mode == paths::ModeIntegrationTests});
  if (config.Versions) {
    const auto& v = *config.Versions;
    // Versions with every field empty count as none, or service.version would be a bare "-". With
    // AppVersion "4.1" and BuildNumber "77" it is "4.1-77".
    if (!(v.GitCommit.empty() && v.AppVersion.empty() && v.BuildNumber.empty() && v.Channel.empty() &&
          v.NorvakCLIVersion.empty() && v.EngineVersion.empty() && v.ComposeVersion.empty() &&
          v.DesktopCliVersion.empty() && v.CredentialHelpersVersion.empty() && v.KubernetesVersion.empty() &&
          v.LinuxVersion.empty() && v.Profile.empty() && v.KindlingVersion.empty())) {
      SetAttribute(attrs, {"service.version", v.AppVersion + "-" + v.BuildNumber});
    }
  }
  if (!config.UserID.empty()) SetAttribute(attrs, {"user_id", config.UserID});
  const char* display = std::getenv("BUILD_DISPLAY_NAME");
  const char* id = std::getenv("BUILD_ID");
  if (display && id) SetAttribute(attrs, {"test_run_id", base::Sprintf("%s-%s", display, id)});
  // The environment's resource first; ours wins on a shared key.
  Attributes merged = EnvironmentResource();
  for (auto& a : attrs) SetAttribute(merged, std::move(a));
  return merged;
}

}  // namespace internal

base::Result<Attributes> NewResource(const std::string& service_name, const OTelConfig& config) {
  return internal::newResource(service_name, config);
}

base::Result<ShutdownFunc> InitializeOTel(const base::Context& ctx, const std::string& service_name,
                                          const OTelConfig& config) {
  (void)ctx;
  // Being switched off is not an error: the caller gets a shutdown function that does nothing and
  // can call it without a check.
  if (config.OTLPEndpoint.empty()) {
    log().Info("No OTLP endpoint defined, tracing will not be enabled");
    return ShutdownFunc([](const base::Context&) {});
  }
  base::Result<Attributes> resource = config.Resource;
  // A resource from the caller replaces the generated one entirely, so service_name is neither
  // used nor required to be non-empty in that case.
  if (config.Resource.empty()) {
    resource = internal::newResource(service_name, config);
  } else {
    Attributes merged = EnvironmentResource();
    for (const auto& a : config.Resource) SetAttribute(merged, a);
    resource = std::move(merged);
  }
  if (!resource.ok()) return base::Wrap(resource.error(), "creating resource");

  log().Infof("initializing trace provider @ %s", config.OTLPEndpoint);
  std::shared_ptr<internal::Exporter> exporter = internal::NewOTLPExporter(config.OTLPEndpoint);
  // The variable's presence alone hands the choice to the environment, even if its value is empty.
  // Otherwise a ratio of 0.1 applies beneath the parent-based and manual-override samplers.
  std::shared_ptr<internal::Sampler> sampler =
      std::getenv("OTEL_TRACES_SAMPLER") != nullptr
          ? internal::SamplerFromEnvironment()
          : internal::ManualOverride(internal::AlwaysOn(), internal::ParentBased(internal::TraceIDRatio(0.1)));
  auto tracer = std::make_shared<internal::TracerProvider>(exporter, sampler, *resource);
  log().Infof("initializing metrics provider @ %s", config.OTLPEndpoint);
  auto meter = std::make_shared<internal::MeterProvider>(exporter, *resource, std::chrono::seconds(30),
                                                         std::chrono::seconds(5), config.UserID);
  // Set before the provider is installed, so nobody who reaches it through the global getters can
  // create an instrument without the prefix.
  meter->SetInstrumentPrefix(config.InstrumentPrefix);
  internal::InstallProviders(tracer, meter);

  return ShutdownFunc([tracer, meter](const base::Context& sctx) {
    // Uninstalled first, so new handles come up empty while the shutdown runs; the captured
    // pointers keep both providers alive until it is done. Failures are only logged, so a tracer
    // that fails does not keep the meter from shutting down. Both share the one deadline of sctx.
    internal::InstallProviders(nullptr, nullptr);
    if (auto err = tracer->Shutdown(sctx)) log().WithError(err).Warn("Tracer provider did not shut down cleanly");
    if (auto err = meter->Shutdown(sctx)) log().WithError(err).Warn("Metrics provider did not shut down cleanly");
  });
}

// Metrics are still exported when flushing the spans failed; the errors of both are joined.
base::Error ForceFlush(const base::Context& ctx) {
  std::vector<base::Error> errs;
  if (auto tracer = internal::CurrentTracerProvider()) errs.push_back(tracer->ForceFlush(ctx));
  if (auto meter = internal::CurrentMeterProvider()) errs.push_back(meter->CollectAndExport(ctx));
  return base::Join(std::move(errs));
}

base::Error TracerProvider::ForceFlush(const base::Context& ctx) const { return p_ ? p_->ForceFlush(ctx) : base::Error(); }
base::Error TracerProvider::Shutdown(const base::Context& ctx) const { return p_ ? p_->Shutdown(ctx) : base::Error(); }
base::Error MeterProvider::ForceFlush(const base::Context& ctx) const {
  return p_ ? p_->CollectAndExport(ctx) : base::Error();
}
base::Error MeterProvider::Shutdown(const base::Context& ctx) const { return p_ ? p_->Shutdown(ctx) : base::Error(); }

// The last argument to Get tells double values from integer ones. Without a provider the counter
// is built on null.
Counter<double> Meter::FloatCounter(std::string_view name, std::string_view unit) const {
  return Counter<double>(p_ ? p_->Get(name, unit, internal::MetricRecord::Kind::Sum, true) : nullptr);
}
Counter<int64_t> Meter::IntCounter(std::string_view name, std::string_view unit) const {
  return Counter<int64_t>(p_ ? p_->Get(name, unit, internal::MetricRecord::Kind::Sum, false) : nullptr);
}

TracerProvider GlobalTracerProvider() { return TracerProvider(internal::CurrentTracerProvider()); }
MeterProvider GlobalMeterProvider() { return MeterProvider(internal::CurrentMeterProvider()); }

}  // namespace norvak::telemetry
