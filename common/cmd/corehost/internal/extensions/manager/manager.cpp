/*
 * Starts the extension manager's API server and everything behind it. StartWithListener prepares
 * the extensions folder, builds the extension manager and the marketplace store, registers the
 * HTTP routes on one handler, starts the background jobs and then serves on the given listener. A
 * single settings getter feeds the request gate, the marketplace sources and the jobs, so they all
 * read the backend's current settings. The long-lived objects sit in one shared structure that the
 * server's completion callback owns and takes apart in order.
 */
#include "common/cmd/corehost/internal/extensions/manager/manager.h"

#include <cstdio>
#include <filesystem>

#include "base/format.h"
#include "base/json_any.h"
#include "base/strings.h"
#include "common/cmd/corehost/internal/clicontext/clicontext.h"
#include "common/cmd/corehost/internal/extensions/handlers/handlers.h"
#include "common/pkg/backend/client.h"
#include "common/pkg/engine/engine.h"
#include "common/pkg/extensions/disallow/disallow.h"
#include "common/pkg/extensions/downloader/downloader.h"
#include "common/pkg/extensions/extensionmanager/manager.h"
#include "common/pkg/extensions/marketplace/marketplace.h"
#include "common/pkg/httpclient/httpclient.h"
#include "common/pkg/extensions/remote/remote.h"
#include "common/pkg/extensions/restart/restart.h"
#include "common/pkg/extensions/suggestions/filters/filters.h"
#include "common/pkg/extensions/suggestions/matchers/matchers.h"
#include "common/pkg/extensions/suggestions/suggestions.h"
#include "common/pkg/extensions/scheduler/jobs/jobs.h"
#include "common/pkg/extensions/scheduler/scheduler.h"
#include "common/pkg/ipc/server.h"
#include "common/pkg/ipc/sse.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/norvak/norvak.h"
#include "common/pkg/paths/paths.h"
#include "engineclient/reference/reference.h"
#include "registry/remote/remote.h"
#include "platform/env.h"

namespace norvak::corehost::extensions::manager {
namespace em = ::norvak::extensions::extensionmanager;
namespace {

const logger::ComponentLogger& log() {
  // Built on first use, so nothing depends on the order in which static objects are initialised.
  static const logger::ComponentLogger l = logger::Component("extensions");
  return l;
}

namespace h = ::norvak::corehost::extensions::handlers;
namespace disallow = ::norvak::extensions::disallow;
namespace dl = ::norvak::extensions::downloader;

// The maker's marketplace, or a stand-in's at another origin ("https://host:port", or a
// "file://" folder) for a run against one.
constexpr std::string_view kMarketplaceOriginEnv = "NORVAK_MARKETPLACE_ORIGIN";
constexpr std::string_view kMarketplaceOrigin = "https://desktop.norvak.example";

namespace mp = ::norvak::extensions::marketplace;

namespace sg = ::norvak::extensions::suggestions;

// What the public marketplace's suggestions are judged by.
struct suggestionParts {
  // These pointers are shared: each load of the sources builds a new suggestions engine, but
  // around the same manager, history and tool.
  std::shared_ptr<em::ExtensionManager> manager;
  std::shared_ptr<em::UninstallHistoricizer> history;
  std::shared_ptr<::norvak::extensions::shellout::Tool> tool;
  std::function<base::Error(std::string_view)> publish;
  std::string extensionsRoot;
  bool testStage = false;
};

// Assembles the suggestions engine from its filters, which look at what is installed or was
// uninstalled, and its matchers, which look at the engine, the settings and resource usage. It
// reads from the same base URL and downloader as the rest of the sources, so both must be set in
// `s` before the call.
std::shared_ptr<sg::Engine> newSuggestions(const mp::Sources& s, const h::SettingsGetter& settings,
                                           const suggestionParts& p) {
  namespace filters = sg::filters;
  namespace matchers = sg::matchers;
  // A client is opened per call instead of once here, so an engine that cannot be reached now does
  // not stop the suggestions from being built.
  const sg::NorvakClientFactory factory = [] { return engineapi::NewLinuxRawClient(); };
  sg::Options o;
  o.baseURL = s.baseURL;
  o.downloader = s.downloader;
  o.norvakClient = factory;
  o.publish = p.publish;
  // Local copies let the closures below hold the shared pointers by value; `p` is only a reference
  // and may be gone when they run.
  std::shared_ptr<em::ExtensionManager> manager = p.manager;
  std::shared_ptr<em::UninstallHistoricizer> history = p.history;
  o.filters = {filters::InstalledFilter([manager](const base::Context& c, bool withStatus) {
                 return manager->List(c, withStatus);
               }),
               filters::UninstalledFilter([history] { return history->GetHistory(); })};
  o.matchers = {matchers::AlwaysMatcher(),
                matchers::ImageExistsMatcher(factory),
                matchers::ContainerRunningMatcher(factory),
                matchers::ImageStatsMatcher(factory),
                matchers::KubernetesEnabledMatcher(settings),
                matchers::ResourceUsageMatcher(matchers::NewStatsProvider(p.tool)),
                matchers::VolumeBoundMatcher(factory)};
  o.extensionsRoot = p.extensionsRoot;
  o.testStage = p.testStage;
  return sg::New(std::move(o));
}

// What the settings choose: the private folder or the public location, with the stores, the
// deny-list filter and the suggestions that read it.
base::Result<mp::Sources> loadSources(const base::Context& ctx, const h::SettingsGetter& settings,
                                      const suggestionParts& parts) {
  // Settings are read again at each load, so a switch between the private and the public
  // marketplace is picked up by the next one. When they cannot be read the load fails and does not
  // assume the public location.
  auto flat = settings(ctx);
  if (!flat.ok()) return flat.error();
  mp::Sources s;
  s.isPrivate = ::norvak::extensions::scheduler::jobs::FlagSet(flat, "extensionsPrivateMarketplace");
  auto http = dl::NewHttpDownloader();
  if (!http.ok()) return http.error();
  if (s.isPrivate) {
    auto folder = paths::ProgramData("NorvakDesktop", "extension-marketplace");
    if (!folder.ok()) return folder.error();
    s.baseURL = "file://" + *folder;
    s.downloader = dl::NewFileDownloader();
    // The contact is optional: a missing entry, or one that is not a string, leaves it unset
    // without failing the load.
    if (auto it = flat->find("extensionsPrivateMarketplaceAdminContactURL"); it != flat->end() && it->second.is_string()) {
      s.adminContactURL = it->second.get<std::string>();
    }
    // Private marketplaces get placeholder categories and metrics, and `suggestions` stays unset,
    // so code that reads these sources must cope with having none.
    s.categories = mp::categories::NoCategories();
    s.metrics = mp::metrics::NoMetrics();
  } else {
    const std::string origin = platform::LookupEnv(kMarketplaceOriginEnv).value_or(std::string(kMarketplaceOrigin));
    // Only the exact value "test" selects the other path: the base then ends in
    // "/test-extensions/extensions" instead of "/extensions". This is separate from STAGE_NAME,
    // which is read when the server starts.
    const bool test = platform::LookupEnv("EXTENSION_MARKETPLACE_SOURCE").value_or("") == "test";
    s.baseURL = origin + (test ? "/test-extensions/extensions" : "/extensions");
    s.downloader = origin.starts_with("file://") ? dl::NewFileDownloader() : *http;
    s.categories = mp::categories::NewS3Store(s.baseURL, s.downloader);
    s.metrics = mp::metrics::NewS3Store(s.baseURL, s.downloader);
    // Comes after the base URL and the downloader, which newSuggestions copies out of `s`.
    s.suggestions = newSuggestions(s, settings, parts);
  }
  // Made for both kinds of marketplace, and last, because it needs the base URL and downloader
  // that the branch has just chosen. Each load therefore makes a new filter; see how
  // StartWithListener asks for it again each time.
  s.filter = disallow::NewDisallowFilter(s.baseURL, s.downloader);
  return s;
}

// An icon's location answers a HEAD request below 400.
bool iconReachable(const base::Context& ctx, const std::string& location) {
  auto req = httpclient::NewRequestWithContext(ctx, "HEAD", location);
  if (!req.ok()) return false;
  httpclient::Client client;
  // Bounds the wait, so that one silent host cannot hold up the caller for longer than this.
  client.Timeout = std::chrono::seconds(10);
  auto resp = client.Do(*req);
  if (!resp.ok()) return false;
  (*resp)->Body->Close().IgnoreError();  // only the status matters
  return (*resp)->StatusCode < 400;
}

void registerRoutes(ipc::Server& server, const std::shared_ptr<h::Handler>& handler, bool testStage) {
  // Turns a Handler method into a route function. Each route holds its own copy of the shared
  // pointer, so the handler lives as long as the server keeps its routes.
  auto bind = [handler](base::Error (h::Handler::*method)(ipc::Session&)) {
    return [handler, method](ipc::Session& s) { return ((*handler).*method)(s); };
  };
  server.GET("/extensions/:image/install", bind(&h::Handler::InstallExtension));
  server.GET("/extensions/:image/uninstall", bind(&h::Handler::RemoveExtension));
  server.GET("/extensions/:image/update", bind(&h::Handler::UpdateExtension));
  server.GET("/extensions/:image/start", bind(&h::Handler::StartExtension));
  server.GET("/extensions", bind(&h::Handler::ListExtensions));
  server.GET("/extensions/removeAll", bind(&h::Handler::RemoveAllExtensions));
  server.GET("/store", bind(&h::Handler::ListAvailableExtensions));
  server.POST("/store/reload", bind(&h::Handler::ReloadStore));
  // Adding to and deleting from the store exist in the test stage only; elsewhere these two routes
  // are not registered at all.
  if (testStage) {
    server.POST("/store", bind(&h::Handler::AddExtension));
    server.DELETE("/store/:image", bind(&h::Handler::DeleteExtension));
  }
  server.GET("/store/unpublished", bind(&h::Handler::ListUnpublishedExtensions));
  server.GET("/store/categories", bind(&h::Handler::ListMarketplaceCategories));
  server.GET("/store/suggestions", bind(&h::Handler::ListSuggestions));
  server.POST("/extensions/:image/override", bind(&h::Handler::CreateOverride));
  server.DELETE("/extensions/:image/override", bind(&h::Handler::RemoveOverride));
  server.POST("/extensions/:image/debug", bind(&h::Handler::EnableDebugMode));
  server.DELETE("/extensions/:image/debug", bind(&h::Handler::DisableDebugMode));
  server.GET("/extensions/:image/share", bind(&h::Handler::GetShareURL));
  server.GET("/extensions/:image/info", bind(&h::Handler::GetExtensionInfo));
  server.GET("/events", bind(&h::Handler::Events));
  server.GET("/version", bind(&h::Handler::GetVersion));
}

// The folder an older layout kept the extensions in.
std::string legacyPath(std::string root) {
  // "extensions" is 10 characters long, so this strips the last folder name and keeps the
  // separator. For example, "C:\Users\me\AppData\Roaming\Norvak\extensions" becomes
  // "C:\Users\me\AppData\Roaming\Norvak\Desktop\plugins". A root with another ending keeps its
  // full text and gets "plugins" appended.
  if (root.ends_with("extensions")) root.resize(root.size() - 10);
  return base::ReplaceAll(root + "plugins", "Roaming\\Norvak", "Roaming\\Norvak\\Desktop");
}

// Makes sure the extensions folder exists, moving an older one into place first. It must run
// before anything that keeps files under the root, such as the uninstall history.
base::Error initExtensionsDir(const std::string& root) {
  std::error_code ec;
  const std::string legacy = legacyPath(root);
  // The move happens only when the new folder is missing and the old one is there, so an existing
  // folder is never replaced. A root whose state cannot be determined is not treated as missing.
  if (!std::filesystem::exists(root, ec) && !ec && std::filesystem::exists(legacy, ec)) {
    std::fputs("renaming legacy plugins folder to extensions\n", stdout);
    std::filesystem::rename(legacy, root, ec);
    // A failed rename is reported but does not stop the start: an empty folder is created below,
    // and the user has to install the extensions again.
    if (ec) {
      std::fputs(("error while renaming legacy folder, previous extensions must be reinstalled. " + ec.message()).c_str(),
                 stdout);
    }
  }
  // Succeeds without change when the folder is already there, for instance after the rename. This
  // is the only step whose failure is returned; the error code of the permissions call after it is
  // not looked at.
  std::filesystem::create_directories(root, ec);
  if (ec) return base::PathErrno("mkdir", root, ec.value());
  std::filesystem::permissions(root, std::filesystem::perms(0755), ec);
  return {};
}

// Returns the engine's raw inspection record of a local image. The manager, the marketplace store
// and the handler's look-ups are all given this same function, so a change to its result reaches
// all three.
base::Result<std::string> inspect(const base::Context& ctx, const std::string& image) {
  auto cli = engineapi::NewLinuxRawClient();
  if (!cli.ok()) return cli.error();
  auto [record, err] = (*cli)->ImageInspectWithRaw(ctx, image);
  if (err) return err;
  return record.raw;
}

// The default registry's endpoint, which a run against stand-ins moves to another origin.
std::string registryEndpoint(const std::string& domain) {
  if (domain == ::norvak::engineclient::reference::DefaultDomain) {
    // A variable that is set but empty counts as unset, so it cannot blank out the endpoint. Other
    // registries are not affected by it.
    if (auto origin = platform::LookupEnv("NORVAK_PUBLIC_REGISTRY"); origin && !origin->empty()) return *origin;
  }
  return ::norvak::registry::remote::DefaultEndpoint(domain);
}

}  // namespace

// Builds the gate that stands before the handlers. The settings are read for each request, so
// turning extensions on or off takes effect without a restart. Settings that cannot be read give a
// refusal as well, with a different message, and in both cases `next` is not called.
ipc::InterceptorFunc ExtensionsEnabled(h::SettingsGetter settings) {
  return [settings](ipc::HandlerFunc next) -> ipc::HandlerFunc {
    return [settings, next](ipc::Session& s) -> base::Error {
      auto flat = settings(s.RequestContext());
      if (!flat.ok()) {
        return s.Forbiddenf("could not retrieve Desktop settings, check if Norvak Desktop is installed properly");
      }
      if (!::norvak::extensions::scheduler::jobs::FlagSet(flat, "extensionsEnabled")) {
        return s.Forbiddenf("extensions disabled in settings, select 'enable Norvak extensions' if you want to use them");
      }
      return next(s);
    };
  };
}

// The escaped text stands for "\\.\pipe\", the Windows prefix for named pipes. Clients have to
// build the same name, including the test prefix when there is one.
std::string PipePath() { return "\\\\.\\pipe\\" + paths::IntegrationTestPrefix() + "norvakExtensionManagerAPI"; }

// Sets everything up in dependency order and hands it to the server. `finish` receives a setup
// error directly, or the server's result through the callback passed to Start, so the caller
// learns about both in one place.
void StartWithListener(const base::Context& ctx, netconn::SocketListener& listener, std::function<void(base::Error)> finish) {
  log().Infof("starting extensions manager...");
  const std::string root = paths::ExtensionsRoot();
  // Nothing has been started yet, so this calls `finish` without the cleanup that `fail` does
  // further down.
  if (auto err = initExtensionsDir(root)) {
    finish(err);
    return;
  }
  std::shared_ptr<backend::Client> backendClient = backend::NewClient("desktop_extensions");
  const h::SettingsGetter settings = [backendClient](const base::Context& c) {
    // Each settings read gets its own limit of 300 seconds on top of the caller's context, and the
    // scoped cancel releases the timer when the read returns.
    auto [bounded, cancel] = base::WithTimeout(c, std::chrono::seconds(300));
    base::ScopedCancel end(cancel);
    return backendClient->GetFlatSettings(bounded);
  };
  auto events = ipc::NewEvents({ipc::WithSendLastEvent(false)});
  // For errors after the event stream exists: it is stopped before the caller is told. It refers
  // to `finish` by reference, so it must not be used once `finish` has been moved into the
  // server's callback.
  auto fail = [&](base::Error err) {
    events->Stop();
    finish(std::move(err));
  };
  ::norvak::extensions::shellout::Options tool;
  tool.ensureDesktopContext = [](const base::Context& c) {
    return clicontext::EnsureDesktopContextExists(
        c, std::string(::norvak::extensions::shellout::DesktopContext),
        paths::HostServiceSockets().NorvakHost(engine::Engine::Linux), {});
  };
  std::shared_ptr<em::SocketForwarder> forwarder = em::NewBackendForwarder();
  auto history = em::NewUninstallHistoricizer(root + "/uninstall-history.json");
  auto cli = ::norvak::extensions::shellout::NewTool(tool);
  // The event publisher, history, tool and forwarder given here are the same objects that the code
  // below uses, so the manager's changes and the API's share one stream of events and one history.
  auto m = em::New({em::WithHistoricizer(history), em::WithLocalExtensions(ctx), em::WithEventPublisher(events),
                    em::WithTool(cli), em::WithImageInspector(inspect), em::WithSocketForwarder(forwarder)});
  if (!m.ok()) return fail(m.error());
  // One flag for three things: the extra store routes, the marketplace store's option and the
  // suggestions' option.
  const bool testStage = platform::LookupEnv("STAGE_NAME").value_or("") == "test";
  suggestionParts parts{*m, history, cli,
                        [events](std::string_view type) { return events->Publish(em::Event{"", std::string(type)}); },
                        root, testStage};
  mp::Options mo;
  // Captures the getter and the parts by value, since the store may call this after
  // StartWithListener has returned.
  mo.load = [settings, parts](const base::Context& c) { return loadSources(c, settings, parts); };
  mo.manager = *m;
  mo.publish = [events](const em::Event& e) { return events->Publish(e); };
  mo.inspect = inspect;
  mo.checkIcon = iconReachable;
  mo.testStage = testStage;
  mo.extensionsRoot = root;
  auto store = mp::New(std::move(mo));
  if (!store.ok()) return fail(store.error());
  std::shared_ptr<h::Marketplace> market = h::NewMarketplaceLister(*store);
  // What the server, the re-forwarding and the jobs use lives until the server has shut down.
  struct running {
    std::shared_ptr<ipc::Events> events;
    std::unique_ptr<ipc::Server> server;
    base::Periodic reforward;
    std::unique_ptr<::norvak::extensions::scheduler::jobs::MarketplaceUpdate> marketplaceJob;
    std::unique_ptr<::norvak::extensions::scheduler::jobs::DisallowUpdate> disallowJob;
    std::unique_ptr<::norvak::extensions::scheduler::jobs::SuggestionUpdate> suggestionJob;
    std::unique_ptr<::norvak::extensions::scheduler::jobs::StoreRefresh> metricsJob, categoriesJob;
  };
  // Shared, because the server's callback has to keep all of this alive after this function
  // returns.
  auto run = std::make_shared<running>();
  run->events = events;
  run->server = ipc::NewServer("desktop_extensions", "desktop_extensions");
  run->server->Use({ExtensionsEnabled(settings)});
  run->server->LogFilter({"/store"});
  // Errors are printed and the server carries on. One that arrives after the context has ended is
  // dropped, as it may be no more than the effect of the shutdown.
  run->reforward = ::norvak::extensions::restart::RestartExtensions(ctx, *m, forwarder, [ctx](base::Error err) {
    if (err && !ctx.IsDone()) std::fputs((err.Message() + "\n").c_str(), stdout);
  });
  ::norvak::registry::remote::Options registry;
  registry.endpoint = registryEndpoint;
  h::Lookups lookups;
  lookups.remote = ::norvak::extensions::remote::NewClient(registry);
  lookups.fetchLabels = [registry](const base::Context& c, const std::string& image, const std::string& tag) {
    return ::norvak::extensions::remote::FetchLabels(c, registry, image, tag);
  };
  lookups.inspect = inspect;
  registerRoutes(*run->server, std::make_shared<h::Handler>(market, *m, events, settings, *store, std::move(lookups)),
                 testStage);

  log().Infof("starting background jobs...");
  namespace jobs = ::norvak::extensions::scheduler::jobs;
  // The first of five background jobs. This one, the removal of disallowed extensions and the
  // suggestions take their period from an environment variable, with 6 hours, 1 hour and 168 hours
  // (a week) given beside it.
  const auto marketplacePeriod = ::norvak::extensions::scheduler::PeriodFromEnv(
      "DESKTOP_EXTENSIONS_JOB_RECURRENCE_DURATION", std::chrono::hours(6));
  log().Infof("setting up the update extensions in marketplace cronjob to run every %s",
              base::FormatDuration(marketplacePeriod));
  run->marketplaceJob = std::make_unique<jobs::MarketplaceUpdate>(marketplacePeriod, settings, *store);
  run->marketplaceJob->Start(ctx);
  const auto disallowPeriod = ::norvak::extensions::scheduler::PeriodFromEnv(
      "DESKTOP_EXTENSIONS_UNINSTALL_DISALLOWED_JOB_RECURRENCE_DURATION", std::chrono::hours(1));
  log().Infof("setting up the uninstall of disallowed extensions cronjob to run every %s",
              base::FormatDuration(disallowPeriod));
  // The filter is asked for through `market` each time instead of being kept, because every load
  // of the sources makes a new one and a pointer taken here could point to an outdated list.
  auto uninstaller = std::make_shared<disallow::DisallowedExtsUninstaller>(
      [market] { return market->GetFilter(); }, *m, [events](const em::Event& e) { return events->Publish(e); });
  // Gets the same kind of filter getter as its uninstaller, so that both follow the list of the
  // sources in use.
  run->disallowJob = std::make_unique<::norvak::extensions::scheduler::jobs::DisallowUpdate>(
      disallowPeriod, settings, [market] { return market->GetFilter(); }, *m, uninstaller);
  run->disallowJob->Start(ctx);
  const auto suggestionPeriod = ::norvak::extensions::scheduler::PeriodFromEnv(
      "DESKTOP_EXTENSIONS_SUGGESTION_RECURRENCE_DURATION", std::chrono::hours(168));
  log().Infof("setting up the extension suggestions update to run every %s", base::FormatDuration(suggestionPeriod));
  run->suggestionJob = std::make_unique<jobs::SuggestionUpdate>(suggestionPeriod, settings, *store);
  run->suggestionJob->Start(ctx);
  // Metrics and categories are refreshed once a day; their period is fixed here and has no
  // environment variable.
  run->metricsJob = jobs::NewMetricsUpdate(std::chrono::hours(24), settings, *store);
  run->metricsJob->Start(ctx);
  run->categoriesJob = jobs::NewCategoriesUpdate(std::chrono::hours(24), settings, *store);
  run->categoriesJob->Start(ctx);

  log().Infof("starting extension manager server...");
  // The callback holds `run`, and `run` owns the server, so the two keep each other alive while it
  // serves. Moving `run` into a local variable ends that: everything is released when the callback
  // returns. The lambda is mutable because it moves from its captures.
  run->server->Start(ctx, listener, {}, [run, finish = std::move(finish)](base::Error err) mutable {
    // The server touches nothing of its own once it has called this: it may go with the rest.
    auto last = std::move(run);
    // Order matters here: the re-forwarding and the jobs go first, because the uninstaller and the
    // store publish to `events`, which is stopped only after them. `finish` comes last, when no
    // job is left running on its behalf.
    last->reforward.Reset();
    last->marketplaceJob.reset();
    last->disallowJob.reset();
    last->suggestionJob.reset();
    last->metricsJob.reset();
    last->categoriesJob.reset();
    last->events->Stop();
    log().Infof("extension manager server stopped");
    finish(std::move(err));
  });
}

}  // namespace norvak::corehost::extensions::manager
