// Usage events of development environments: one event built up along a request or an
// operation in its context, and sent to corehost when it ends, only logged, or dropped.
// Identifying texts (repository, sub-folder, error) are sent as digests only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/describe.h"
#include "base/error.h"
#include "base/json_any.h"
#include "base/result.h"
#include "base/timefield.h"
#include "worktable/client/desktopapi/desktopapi.h"
#include "worktable/pkg/devenvs/devenvs.h"

namespace norvak::worktable::analytics {

inline constexpr const char* kVersion = "v0.2.7";
inline constexpr const char* kEventName = "eventDevEnvironments";

using Properties = std::map<std::string, base::json::Any>;

struct DevEnvsEvent {
  std::string Action;
  std::string DevenvsVersion;
  base::timefield::Time StartTime;
  double DurationSecs = 0;
  std::string Route;
  std::string Method;
  std::string UserAgent;
  int64_t StatusCode = 0;
  std::string ErrorHash;
  std::string Editor;
  std::string EnvID;
  std::string RepoHash;
  std::string SubdirHash;
  bool HasHostDir = false;
  std::string Source;
  std::string DetectedLanguage;
  std::string BaseImage;
  int64_t NumberOfServices = 0;

  // A new event: the base's values where this one's are empty, then other's where they are not;
  // a start time is set only while none is.
  DevEnvsEvent Merge(const DevEnvsEvent& other) const;
  void Update(const DevEnvsEvent& other);
  void SetDevEnv(const devenvs::DevEnv& env);
  base::Result<Properties> ToProperties() const;
};
BOOST_DESCRIBE_STRUCT(DevEnvsEvent, (),
                      (Action, DevenvsVersion, StartTime, DurationSecs, Route, Method, UserAgent, StatusCode, ErrorHash,
                       Editor, EnvID, RepoHash, SubdirHash, HasHostDir, Source, DetectedLanguage, BaseImage,
                       NumberOfServices))
NORVAK_TAGS(DevEnvsEvent, {"Action", R"(json:"action")"}, {"DevenvsVersion", R"(json:"devenvs_version")"},
            {"StartTime", R"(json:"start_time")"}, {"DurationSecs", R"(json:"duration_secs,omitempty")"},
            {"Route", R"(json:"route,omitempty")"}, {"Method", R"(json:"method,omitempty")"},
            {"UserAgent", R"(json:"user_agent")"}, {"StatusCode", R"(json:"status_code,omitempty")"},
            {"ErrorHash", R"(json:"error_message_hash,omitempty")"}, {"Editor", R"(json:"editor,omitempty")"},
            {"EnvID", R"(json:"env_id,omitempty")"}, {"RepoHash", R"(json:"repository_hash,omitempty")"},
            {"SubdirHash", R"(json:"subdir_hash,omitempty")"}, {"HasHostDir", R"(json:"has_host_dir,omitempty")"},
            {"Source", R"(json:"source,omitempty")"}, {"DetectedLanguage", R"(json:"detected_language,omitempty")"},
            {"BaseImage", R"(json:"base_image,omitempty")"},
            {"NumberOfServices", R"(json:"number_of_services,omitempty")"})

// Action "default", this version, started now.
DevEnvsEvent NewEvent();

class Client {
 public:
  virtual ~Client() = default;
  virtual void Track(const base::Context& ctx, const DevEnvsEvent& e) = 0;
};

// Sends each final event to corehost's usage route; a failure is logged, never returned.
std::shared_ptr<Client> NewTrackingClient(std::shared_ptr<client::desktopapi::NorvakDesktopNorvakBackendClient> backend);
// Logs each final event (silent: nothing).
std::shared_ptr<Client> NewNoOpClient(bool silent);

// The context holding a copy of e, or its merge into the event the context already holds.
base::Context WithEvent(const base::Context& ctx, const DevEnvsEvent& e);
base::Context WithClient(const base::Context& ctx, std::shared_ptr<Client> c);
// The event the context holds, which its holders change in place.
base::Result<std::shared_ptr<DevEnvsEvent>> CurrentEvent(const base::Context& ctx);
// Fills the held event from the environment; nothing without one.
void SetDevEnv(const base::Context& ctx, const devenvs::DevEnv& env);
// target with a copy of source's event (a new one when it holds none) and source's client.
base::Context Propagate(const base::Context& source, const base::Context& target);
// The held event (or a new one) merged with e, its duration the time since its start.
DevEnvsEvent FinalEvent(const base::Context& ctx, const DevEnvsEvent& e);
// Hands e to the context's client; nothing without one.
void Track(const base::Context& ctx, const DevEnvsEvent& e);

// Base64 of the text's MD5 digest; "" for "".
std::string Hash(const std::string& text);
std::string ErrorMessageHash(const base::Error& err);

}  // namespace norvak::worktable::analytics
