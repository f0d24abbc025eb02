// The summary of the backend's condition that the user interface shows.
#pragma once

#include <string>

#include "base/describe.h"
#include "base/json_extern.h"

namespace norvak::backend::state {

// `State` always repeats `Norvak`.
struct BackendState {
  std::string Norvak{};
  std::string NorvakAPI{};
  std::string Idle{};
  // False drops the key here, whereas pause::Status writes isPaused even when false.
  bool IsPaused{};
  // Mode and State are written even when empty, so a default record encodes as
  // {"mode":"","state":""}.
  std::string Mode{};
  std::string PauseError{};
  std::string PauseText{};
  std::string SessionID{};
  // Nothing in the struct copies Norvak into this field, so code that fills the record must set
  // both. When they are empty, "norvak" is dropped but "state" stays.
  std::string State{};
  bool operator==(const state::BackendState&) const = default;
};
BOOST_DESCRIBE_STRUCT(BackendState, (), (Norvak, NorvakAPI, Idle, IsPaused, Mode, PauseError, PauseText, SessionID, State))
NORVAK_TAGS(BackendState, {"Norvak", R"(json:"norvak,omitempty")"}, {"NorvakAPI", R"(json:"norvakAPI,omitempty")"}, {"Idle", R"(json:"idle,omitempty")"}, {"IsPaused", R"(json:"isPaused,omitempty")"}, {"Mode", R"(json:"mode")"}, {"PauseError", R"(json:"pauseError,omitempty")"}, {"PauseText", R"(json:"pauseText,omitempty")"}, {"SessionID", R"(json:"sessionID,omitempty")"}, {"State", R"(json:"state")"})

}  // namespace norvak::backend::state

NORVAK_JSON_EXTERN(norvak::backend::state::BackendState);
