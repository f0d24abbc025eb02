#include "common/cmd/corehost/internal/handlers/versions/versions.h"

#include "common/cmd/corehost/internal/handlers/access.h"
#include "common/cmd/corehost/internal/handlers/answer.h"

namespace norvak::corehost::handlers::versions {

Handler::Handler(std::shared_ptr<version::Loader> loader) : events(ipc::NewEvents()), loader(std::move(loader)) {
  RepublishVersions(base::Context::Background()).IgnoreError();
}

Handler::~Handler() { events->Stop(); }

std::vector<ipc::Route> Handler::Routes() {
  using ipc::Method;
  return {
      {Method::GET, "/versions",
       [this](ipc::Session& s) { return Answer(s, GetVersions(s.RequestContext())); },
       {AllowAny}},
      {Method::GET, "/versions/events", [this](ipc::Session& s) { return events->Stream(s); }, {AllowHost}},
      {Method::POST, "/versions/republish",
       [this](ipc::Session& s) { return s.Error(RepublishVersions(s.RequestContext())); }, {AllowHost}},
  };
}

base::Result<backend::versions::Versions> Handler::GetVersions(const base::Context&) {
  auto loaded = loader->Load();
  if (!loaded.ok()) return loaded.error();
  if (!*loaded) return base::Error::New("no component versions");
  const version::model::Versions& v = **loaded;
  // The command-line version has no member of its own on the wire.
  return backend::versions::Versions{v.AppVersion,    v.BuildNumber,      v.Channel,
                                     v.ComposeVersion, v.CredentialHelpersVersion, v.DesktopCliVersion,
                                     v.EngineVersion,  v.GitCommit,        v.KubernetesVersion,
                                     v.LinuxVersion,   v.Profile,          v.KindlingVersion};
}

base::Error Handler::RepublishVersions(const base::Context& ctx) {
  auto v = GetVersions(ctx);
  if (!v.ok()) return v.error();
  return events->Publish(ipc::Payload(*v));
}

}  // namespace norvak::corehost::handlers::versions
