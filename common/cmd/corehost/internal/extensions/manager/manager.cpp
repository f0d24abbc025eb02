#include "common/cmd/corehost/internal/extensions/manager/manager.h"

#include "base/format.h"
#include "base/task.h"
#include "common/cmd/corehost/internal/clicontext/clicontext.h"
#include "common/pkg/engine/engine.h"
#include "common/pkg/extensions/extensionmanager/manager.h"
#include "common/pkg/extensions/jsonstream/jsonstream.h"
#include "common/pkg/extensions/restart/restart.h"
#include "common/pkg/ipc/server.h"
#include "common/pkg/ipc/sse.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/norvak/norvak.h"
#include "common/pkg/paths/paths.h"

namespace norvak::corehost::extensions::manager {
namespace em = ::norvak::extensions::extensionmanager;
namespace js = ::norvak::extensions::jsonstream;
namespace {

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("extensions");
  return l;
}

// The progress stream on the request's answer: the head goes out at once, each event as a chunk.
class sessionWriter final : public js::ResponseWriter {
 public:
  explicit sessionWriter(ipc::HTTPContext& c) : c_(c) {}
  void SetHeader(std::string_view, std::string_view) override {}
  void WriteHeader(int status) override { c_.StartStream(status, "application/json").IgnoreError(); /* a gone client fails every later write too */ }
  base::Error Write(std::string_view data) override { return c_.WriteChunk(data); }
  base::Error Flush() override { return {}; }

 private:
  ipc::HTTPContext& c_;
};

// The router matches the unescaped path, where an image's "/" (sent as "%2F") splits it into
// segments: a reference of up to three components is taken from as many segments.
constexpr int kImageSegments = 3;

std::string imageParam(ipc::Session& s) {
  std::string image = s.Param("image1");
  for (int i = 2; i <= kImageSegments; ++i) {
    std::string part = s.Param("image" + std::to_string(i));
    if (!part.empty()) image += "/" + part;
  }
  return image;
}

// The route of an operation on an image, once per number of segments the image may span.
void onImage(ipc::Server& server, const std::string& op, const ipc::HandlerFunc& h) {
  std::string path = "/extensions";
  for (int i = 1; i <= kImageSegments; ++i) {
    path += "/:image" + std::to_string(i);
    server.GET(path + "/" + op, h);
  }
}

struct service {
  std::shared_ptr<em::ExtensionManager> manager;
  std::shared_ptr<ipc::Events> events;

  template <typename Op>
  ipc::HandlerFunc streamed(Op op) {
    return [op](ipc::Session& s) -> base::Error {
      auto stream = js::StartNew(std::make_shared<sessionWriter>(s.Context()));
      op(s, *stream);
      return s.Abort();
    };
  }

  void routes(ipc::Server& server) {
    auto m = manager;
    onImage(server, "install", streamed([m](ipc::Session& s, js::JsonStream& out) {
                 if (auto err = m->Install(s.RequestContext(), imageParam(s), out, "", s.QueryParam("context"))) {
                   out.SendError(base::Errorf("installation could not be completed due to: %v", err));
                 }
               }));
    onImage(server, "uninstall", streamed([m](ipc::Session& s, js::JsonStream& out) {
                 if (auto err = m->Remove(s.RequestContext(), imageParam(s), out)) out.SendError(err);
               }));
    onImage(server, "update", streamed([m](ipc::Session& s, js::JsonStream& out) {
                 if (auto err = m->Update(s.RequestContext(), imageParam(s), out)) out.SendError(err);
               }));
    onImage(server, "start", streamed([m](ipc::Session& s, js::JsonStream& out) {
                 std::string name = imageParam(s);
                 if (auto at = name.find('_'); at != std::string::npos) name[at] = '/';
                 if (auto err = m->Start(s.RequestContext(), name, out)) {
                   out.SendError(base::Errorf("unable to start container(s) for extension %s: %v", name, err));
                 }
               }));
    server.GET("/extensions", [m](ipc::Session& s) -> base::Error {
      const std::string ignore = s.QueryParam("ignoreStatus");
      const bool withStatus = !(ignore == "1" || ignore == "t" || ignore == "T" || ignore == "TRUE" ||
                                ignore == "true" || ignore == "True");
      auto list = m->List(s.RequestContext(), withStatus);
      if (!list.ok()) return s.InternalError(list.error());
      std::vector<::norvak::extensions::metadata::ExtensionMetadata> out;
      for (const auto& x : *list) out.push_back(x.Metadata);
      return s.JsonResponse(out);
    });
    auto ev = events;
    server.GET("/events", [ev](ipc::Session& s) { return ev->Stream(s); });
  }
};

base::Result<std::string> inspect(const base::Context& ctx, const std::string& image) {
  auto cli = engineapi::NewLinuxRawClient();
  if (!cli.ok()) return cli.error();
  auto [record, err] = (*cli)->ImageInspectWithRaw(ctx, image);
  if (err) return err;
  return record.raw;
}

}  // namespace

std::string PipePath() { return "\\\\.\\pipe\\" + paths::IntegrationTestPrefix() + "norvakExtensionManagerAPI"; }

base::Error RunWithListener(const base::Context& ctx, platform::Listener& listener) {
  auto events = ipc::NewEvents({ipc::WithSendLastEvent(false)});
  struct stopAtEnd {
    ~stopAtEnd() { events->Stop(); }
    std::shared_ptr<ipc::Events> events;
  } stopEvents{events};
  ::norvak::extensions::shellout::Options tool;
  tool.ensureDesktopContext = [](const base::Context& c) {
    return clicontext::EnsureDesktopContextExists(
        c, std::string(::norvak::extensions::shellout::DesktopContext),
        paths::HostServiceSockets().NorvakHost(engine::Engine::Linux), {});
  };
  auto forwarder = em::NewBackendForwarder();
  auto history = em::NewUninstallHistoricizer(paths::ExtensionsRoot() + "/uninstall-history.json");
  auto m = em::New({em::WithHistoricizer(history), em::WithLocalExtensions(ctx), em::WithEventPublisher(events),
                    em::WithTool(::norvak::extensions::shellout::NewTool(tool)), em::WithImageInspector(inspect),
                    em::WithSocketForwarder(forwarder)});
  if (!m.ok()) return m.error();
  auto [reforwardCtx, stopReforward] = base::WithCancel(ctx);
  base::Task reforward("extension sockets", [c = reforwardCtx, m = *m, forwarder] {
    if (auto err = ::norvak::extensions::restart::RestartExtensions(c, *m, *forwarder)) {
      log().Warnf("%v", err);
    }
  });
  auto server = ipc::NewServer("desktop_extensions", "desktop_extensions");
  service{*m, events}.routes(*server);
  base::Error err = server->Run(ctx, listener);
  stopReforward();
  reforward.Join();
  return err;
}

}  // namespace norvak::corehost::extensions::manager
