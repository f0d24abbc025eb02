// The backend API's records: a usage event to track, the backend's state and its parts.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/describe.h"
#include "base/error.h"
#include "base/json_any.h"
#include "base/result.h"

namespace norvak::worktable::client::norvakbackend {

// One of the nine states the backend reports for itself and its engine.
struct Status {
  std::string value;

  // The allowed values, in their order.
  static const std::vector<std::string>& AllowedValues();
  bool IsValid() const;
  std::optional<Status> Ptr() const { return *this; }
  base::Result<std::string> MarshalJSON() const;
  // A JSON string holding an allowed value; anything else fails "<value> is not a valid Status".
  [[nodiscard]] base::Error UnmarshalJSON(std::string_view data);
  friend bool operator==(const Status&, const Status&) = default;
};

struct AnalyticsTrackRequest {
  std::string Event;
  // Left out when absent; an empty map is written {}.
  std::optional<std::map<std::string, base::json::Any>> Body;

  const std::string& GetEvent() const { return Event; }
  const std::string* GetEventOk() const { return &Event; }
  void SetEvent(std::string v) { Event = std::move(v); }
  std::map<std::string, base::json::Any> GetBody() const;
  const std::map<std::string, base::json::Any>* GetBodyOk() const { return Body ? &*Body : nullptr; }
  bool HasBody() const { return Body.has_value(); }
  void SetBody(std::map<std::string, base::json::Any> v) { Body = std::move(v); }

  base::Result<std::string> MarshalJSON() const;
};

struct BackendStateResponse {
  Status Norvak;
  bool IsPaused = false;
  std::string Mode;
  std::string PauseError;
  std::string PauseText;
  Status State;

  const Status& GetNorvak() const { return Norvak; }
  const Status* GetNorvakOk() const { return &Norvak; }
  void SetNorvak(Status v) { Norvak = std::move(v); }
  bool GetIsPaused() const { return IsPaused; }
  const bool* GetIsPausedOk() const { return &IsPaused; }
  void SetIsPaused(bool v) { IsPaused = v; }
  const std::string& GetMode() const { return Mode; }
  const std::string* GetModeOk() const { return &Mode; }
  void SetMode(std::string v) { Mode = std::move(v); }
  const std::string& GetPauseError() const { return PauseError; }
  const std::string* GetPauseErrorOk() const { return &PauseError; }
  void SetPauseError(std::string v) { PauseError = std::move(v); }
  const std::string& GetPauseText() const { return PauseText; }
  const std::string* GetPauseTextOk() const { return &PauseText; }
  void SetPauseText(std::string v) { PauseText = std::move(v); }
  const Status& GetState() const { return State; }
  const Status* GetStateOk() const { return &State; }
  void SetState(Status v) { State = std::move(v); }
};
BOOST_DESCRIBE_STRUCT(BackendStateResponse, (), (Norvak, IsPaused, Mode, PauseError, PauseText, State))
NORVAK_TAGS(BackendStateResponse, {"Norvak", R"(json:"norvak")"}, {"IsPaused", R"(json:"isPaused")"},
            {"Mode", R"(json:"mode")"}, {"PauseError", R"(json:"pauseError")"}, {"PauseText", R"(json:"pauseText")"},
            {"State", R"(json:"state")"})

}  // namespace norvak::worktable::client::norvakbackend
