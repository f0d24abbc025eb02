// The twenty routes: each handler reads its parameters, calls one operation and answers.
#include <cctype>
#include <map>

#include "base/json.h"
#include "base/strings.h"
#include "common/pkg/system/editors/deveditors.h"
#include "engineclient/api/types/container/container.h"
#include "worktable/pkg/analytics/analytics.h"
#include "worktable/pkg/devenvs/devenvs.h"
#include "worktable/pkg/server/server_internal.h"
#include "worktable/pkg/sse/sse.h"
#include "worktable/pkg/ssh/ssh.h"
#include "worktable/pkg/store/store.h"
#include "worktable/pkg/system/git/git.h"

namespace norvak::worktable::server {

namespace {

struct createRequest {
  std::string Name;
  std::string URL;
  std::string Path;
  std::string Image;
  bool OpenIDE = false;
  std::string BaseImage;
};
BOOST_DESCRIBE_STRUCT(createRequest, (), (Name, URL, Path, Image, OpenIDE, BaseImage))
NORVAK_TAGS(createRequest, {"Name", R"(json:"name")"}, {"URL", R"(json:"url")"}, {"Path", R"(json:"path")"},
            {"Image", R"(json:"image")"}, {"OpenIDE", R"(json:"open_ide")"}, {"BaseImage", R"(json:"base_image")"})

struct SetupIDERequest {
  std::string Editor;
};
BOOST_DESCRIBE_STRUCT(SetupIDERequest, (), (Editor))
NORVAK_TAGS(SetupIDERequest, {"Editor", R"(json:"editor")"})

struct OpenIDERequest {
  std::string ContainerRef;
  std::string Editor;
};
BOOST_DESCRIBE_STRUCT(OpenIDERequest, (), (ContainerRef, Editor))
NORVAK_TAGS(OpenIDERequest, {"ContainerRef", R"(json:"containerRef")"}, {"Editor", R"(json:"editor,omitempty")"})

struct RenameRequest {
  std::string Name;
};
BOOST_DESCRIBE_STRUCT(RenameRequest, (), (Name))
NORVAK_TAGS(RenameRequest, {"Name", R"(json:"name")"})

struct BaseImageRequest {
  std::vector<std::string> Languages;
};
BOOST_DESCRIBE_STRUCT(BaseImageRequest, (), (Languages))
NORVAK_TAGS(BaseImageRequest, {"Languages", R"(json:"languages")"})

struct BaseImageEntry {
  std::string Language;
  std::string BaseImage;
};
BOOST_DESCRIBE_STRUCT(BaseImageEntry, (), (Language, BaseImage))
NORVAK_TAGS(BaseImageEntry, {"Language", R"(json:"language")"}, {"BaseImage", R"(json:"base_image")"})

struct checkResponse {
  bool Git = false;
  bool Vscode = false;
  bool RemoteContainers = false;
};
BOOST_DESCRIBE_STRUCT(checkResponse, (), (Git, Vscode, RemoteContainers))
NORVAK_TAGS(checkResponse, {"Git", R"(json:"git")"}, {"Vscode", R"(json:"vscode")"},
            {"RemoteContainers", R"(json:"remoteContainers")"})

struct checkSSHResponse {
  bool ValidConfig = false;
};
BOOST_DESCRIBE_STRUCT(checkSSHResponse, (), (ValidConfig))
NORVAK_TAGS(checkSSHResponse, {"ValidConfig", R"(json:"validConfig")"})

struct SettingsResponse {
  settings::Settings Settings;
};
BOOST_DESCRIBE_STRUCT(SettingsResponse, (), (Settings))
NORVAK_TAGS(SettingsResponse, {"Settings", R"(json:"settings")"})

// The body by its content type; an empty one binds nothing. The framework's binding error.
template <typename T>
base::Error bindBody(ipc::HTTPContext& c, T& out) {
  if (c.Body().empty()) return {};
  const std::string type = c.RequestHeader().Get("Content-Type");
  if (!base::HasPrefix(type, "application/json")) return HTTPError(415, "Unsupported Media Type");
  if (base::Error err = base::json::Unmarshal(c.Body(), out)) return HTTPError(400, err.Message(), err);
  return {};
}

// The binding error as the framework writes it: {"message": text}, 400.
base::Error bindingErrorAnswer(ipc::HTTPContext& c, const base::Error& err) {
  std::string message = err.Message();
  if (const auto* fe = base::As<ipc::FrameworkError>(err)) message = fe->message;
  return c.JSON(400, MessageJSON("message", message));
}

base::Error answerJSON(ipc::HTTPContext& c, int status, const auto& value) {
  auto json = base::json::Marshal(value);
  if (!json) return json.error();
  return c.JSON(status, *json);
}

base::Error internalError(ipc::HTTPContext& c, const base::Error& err) {
  serverLog().Error(err.Message());
  if (auto event = analytics::CurrentEvent(c.Context())) (*event)->ErrorHash = analytics::ErrorMessageHash(err);
  return c.JSON(500, MessageJSON("Message", err.Message()));
}

base::Error badRequestError(ipc::HTTPContext& c, const base::Error& err) {
  serverLog().Error(err.Message());
  return c.JSON(400, MessageJSON("Message", err.Message()));
}

// Runs a manager operation that answers 200 with no body, or the error answer.
base::Error okOrInternal(ipc::HTTPContext& c, const base::Error& err) {
  if (err) return internalError(c, err);
  return c.NoContent(200);
}

class handler : public Handler {
 public:
  handler(events::Broker& b, manager::Manager& m, std::unique_ptr<settings::Store> s)
      : events_(b), manager_(m), settings_(std::move(s)) {}

  base::Error Create(ipc::HTTPContext& c) override {
    createRequest body;
    if (base::Error err = bindBody(c, body)) return badRequestError(c, err);
    manager::CreateRequest req{body.Name, body.URL, body.Path, body.Image, body.OpenIDE, body.BaseImage};
    auto env = manager_.Create(c.Context(), req);
    if (!env) {
      if (base::Is(env.error(), store::ErrEnvironmentAlreadyExists)) {
        return c.JSON(409, MessageJSON("message", env.error().Message()));
      }
      return internalError(c, env.error());
    }
    return answerJSON(c, 201, *env);
  }

  base::Error Settings(ipc::HTTPContext& c) override {
    auto s = settings_->Load();
    if (!s) return internalError(c, s.error());
    return answerJSON(c, 200, SettingsResponse{*s});
  }

  base::Error SetupIDE(ipc::HTTPContext& c) override {
    SetupIDERequest body;
    if (base::Error err = bindBody(c, body)) return bindingErrorAnswer(c, err);
    auto editor = ::norvak::system::editors::Get(body.Editor);
    if (!editor || !editor->IsPresent()) {
      return c.JSON(404, MessageJSON("message", body.Editor + " is not installed on the computer"));
    }
    auto s = settings_->Load();
    if (!s) return internalError(c, s.error());
    s->PreferredIDE = body.Editor;
    if (base::Error err = settings_->Save(*s)) return internalError(c, err);
    return c.NoContent(200);
  }

  base::Error Check(ipc::HTTPContext& c) override {
    checkResponse r;
    r.Git = git::IsPresent(c.Context());
    if (auto editor = ::norvak::system::editors::First()) {
      r.Vscode = true;
      const std::string command = editor->Command();
      if (command.find(' ') != std::string::npos) {
        serverLog().Warn("vscode command detected contains spaces: " + command);
      } else {
        r.RemoteContainers = editor->HasPreRequisites(c.Context());
        if (!r.RemoteContainers) serverLog().Warnf("extension not found %s", "ms-vscode-remote.remote-containers");
      }
    }
    return answerJSON(c, 200, r);
  }

  base::Error CheckSSH(ipc::HTTPContext& c) override {
    checkSSHResponse r;
    if (auto has = ssh::HostAgentContainsKey(c.Context())) {
      r.ValidConfig = *has;
    } else {
      serverLog().Warn(has.error().Message());
    }
    return answerJSON(c, 200, r);
  }

  base::Error List(ipc::HTTPContext& c) override {
    auto list = manager_.List(c.Context());
    if (!list) return internalError(c, list.error());
    return answerJSON(c, 200, *list);
  }

  base::Error Events(ipc::HTTPContext& c) override {
    auto stream = sse::NewStream(c);
    auto sub = events_.Subscribe();
    base::Error err;
    for (;;) {
      auto e = sub->Recv(c.Context());
      if (!e) break;  // the server stops, or the broker let this stream go
      if (err = stream->Send(*e); err) break;
    }
    events_.Unsubscribe(sub);
    return err;
  }

  base::Error Metrics(ipc::HTTPContext& c) override {
    auto m = manager_.GetMetrics(c.Context());
    if (!m) return internalError(c, m.error());
    return answerJSON(c, 200, *m);
  }

  base::Error BaseImages(ipc::HTTPContext& c) override {
    BaseImageRequest req;
    if (c.Method() == "GET") {
      auto query = c.QueryParams();
      if (auto it = query.find("languages"); it != query.end()) req.Languages = it->second;
    }
    if (req.Languages.empty()) {
      if (base::Error err = bindBody(c, req)) return bindingErrorAnswer(c, err);
    }
    std::vector<BaseImageEntry> out;
    const auto& table = devenvs::BaseImages();
    if (req.Languages.empty()) {
      for (const auto& [language, image] : table) out.push_back({language, image});
    }
    for (const auto& wanted : req.Languages) {
      for (const auto& [language, image] : table) {
        if (base::EqualFold(language, wanted)) out.push_back({language, image});
      }
    }
    return answerJSON(c, 200, out);
  }

  base::Error ContainersList(ipc::HTTPContext& c) override {
    auto list = manager_.ContainersList(c.Context(), c.Param("id"));
    if (!list) return list.error();
    return answerJSON(c, 200, *list);
  }

  base::Error Configure(ipc::HTTPContext& c) override {
    return okOrInternal(c, manager_.Configure(c.Context(), c.Param("id")));
  }
  base::Error Start(ipc::HTTPContext& c) override { return okOrInternal(c, manager_.Start(c.Context(), c.Param("id"))); }
  base::Error Stop(ipc::HTTPContext& c) override { return okOrInternal(c, manager_.Stop(c.Context(), c.Param("id"))); }
  base::Error Remove(ipc::HTTPContext& c) override {
    return okOrInternal(c, manager_.Remove(c.Context(), c.Param("id")));
  }

  base::Error Share(ipc::HTTPContext& c) override {
    return c.JSON(410, MessageJSON("error", "sharing dev envs is not supported by this version of Norvak Desktop"));
  }

  base::Error Logs(ipc::HTTPContext& c) override {
    auto stream = sse::NewStream(c);
    if (base::Error err = manager_.Logs(c.Context(), *stream, c.Param("id"))) return stream->Error(err);
    return {};
  }

  base::Error OpenIDE(ipc::HTTPContext& c) override {
    OpenIDERequest body;
    if (base::Error err = bindBody(c, body)) return bindingErrorAnswer(c, err);
    // Not the request's context: the editor goes on after the answer.
    return okOrInternal(c, manager_.OpenIDE(base::Context::Background(), body.Editor, c.Param("id"), body.ContainerRef));
  }

  base::Error OpenFolder(ipc::HTTPContext& c) override {
    if (base::Error err = manager_.OpenFolder(c.Context(), c.Param("id"))) return err;
    return c.NoContent(200);
  }

  base::Error StartService(ipc::HTTPContext& c) override {
    return okOrInternal(c, manager_.StartService(c.Context(), c.Param("id"), c.Param("serviceName")));
  }

  base::Error RenameContainer(ipc::HTTPContext& c) override {
    RenameRequest body;
    if (base::Error err = bindBody(c, body)) return bindingErrorAnswer(c, err);
    return okOrInternal(c, manager_.RenameContainer(c.Context(), c.Param("containerID"), body.Name));
  }

 private:
  events::Broker& events_;
  manager::Manager& manager_;
  std::unique_ptr<settings::Store> settings_;
};

// The store's two errors as the framework's HTTP errors.
ipc::FrameworkMiddleware errorMapper() {
  return [](ipc::FrameworkHandler next) -> ipc::FrameworkHandler {
    return [next](ipc::HTTPContext& c) -> base::Error {
      base::Error err = next(c);
      if (base::Is(err, store::ErrEnvironmentAlreadyExists)) return HTTPError(409, "Conflict", err);
      if (base::Is(err, store::ErrNotFound)) return HTTPError(404, "Not Found", err);
      return err;
    };
  };
}

bool isEnvironmentID(const std::string& lower) {
  if (lower.size() != 64) return false;
  for (char ch : lower) {
    if (!std::isdigit(static_cast<unsigned char>(ch)) && (ch < 'a' || ch > 'f')) return false;
  }
  return true;
}

// An environment named in the path becomes its identifier before the handler runs.
ipc::FrameworkMiddleware resolveDevEnvName(manager::Manager& m) {
  return [&m](ipc::FrameworkHandler next) -> ipc::FrameworkHandler {
    return [&m, next](ipc::HTTPContext& c) -> base::Error {
      const auto& params = c.Params();
      auto it = params.find("id");
      if (it == params.end()) return next(c);
      const std::string lower = base::ToLower(it->second);
      if (!isEnvironmentID(lower)) {
        auto id = m.LookupIDByName(c.Context(), lower);
        if (!id) return id.error();
        c.SetParam("id", *id);
      }
      return next(c);
    };
  };
}

}  // namespace

base::Error decodeRequestBodies(std::string_view body) {
  createRequest create;
  SetupIDERequest setup;
  OpenIDERequest open;
  RenameRequest rename;
  BaseImageRequest images;
  for (base::Error err : {base::json::Unmarshal(body, create), base::json::Unmarshal(body, setup),
                          base::json::Unmarshal(body, open), base::json::Unmarshal(body, rename),
                          base::json::Unmarshal(body, images)}) {
    if (err) return err;
  }
  return {};
}

base::Error HTTPError(int code, std::string message, base::Error internal) {
  return base::Error(std::make_shared<httpError>(code, std::move(message), std::move(internal)));
}

std::string MessageJSON(const std::string& key, const std::string& text) {
  auto data = base::json::Marshal(std::map<std::string, std::string>{{key, text}});
  return data ? *data : "{}";
}

base::Result<std::unique_ptr<Handler>> NewHandler(events::Broker& broker, manager::Manager& m,
                                                  const std::string& settingsDir) {
  std::vector<settings::Option> opts;
  if (!settingsDir.empty()) opts.push_back(settings::WithPath(settingsDir));
  auto s = settings::NewSettings(std::move(opts));
  if (!s) return s.error();
  return std::unique_ptr<Handler>(new handler(broker, m, std::move(*s)));
}

std::vector<RouteDef> Routes(std::shared_ptr<Handler> h, manager::Manager& m) {
  const std::vector<ipc::FrameworkMiddleware> group{errorMapper(), resolveDevEnvName(m)};
  auto route = [&](std::string method, std::string path, base::Error (Handler::*fn)(ipc::HTTPContext&),
                   bool analytics) {
    return RouteDef{std::move(method), std::move(path), [h, fn](ipc::HTTPContext& c) { return ((*h).*fn)(c); }, group,
                    analytics};
  };
  return {
      route("POST", "/", &Handler::Create, true),
      route("GET", "/settings", &Handler::Settings, false),
      route("POST", "/settings/ide", &Handler::SetupIDE, false),
      route("GET", "/check", &Handler::Check, false),
      route("GET", "/check/ssh", &Handler::CheckSSH, false),
      route("GET", "/list", &Handler::List, false),
      route("GET", "/events", &Handler::Events, false),
      route("GET", "/metrics", &Handler::Metrics, false),
      route("GET", "/baseImages", &Handler::BaseImages, false),
      route("GET", "/:id/containers", &Handler::ContainersList, true),
      route("POST", "/:id/configure", &Handler::Configure, true),
      route("POST", "/:id/start", &Handler::Start, true),
      route("POST", "/:id/stop", &Handler::Stop, true),
      route("POST", "/:id/remove", &Handler::Remove, true),
      route("POST", "/:id/share", &Handler::Share, true),
      route("GET", "/:id/logs", &Handler::Logs, true),
      route("POST", "/:id/ide/open", &Handler::OpenIDE, true),
      route("POST", "/:id/folder/open", &Handler::OpenFolder, true),
      route("POST", "/:id/service/:serviceName/start", &Handler::StartService, true),
      route("POST", "/:containerID/rename", &Handler::RenameContainer, true),
  };
}

}  // namespace norvak::worktable::server
