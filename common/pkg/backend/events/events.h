// The record in which components and programs report a change of state to the backend.
#pragma once

#include <cstdint>
#include <string>

#include "base/describe.h"
#include "base/json_extern.h"

namespace norvak::backend::events {

// One state word ("stopped", "starting", "running", ...); any value is allowed.
using Status = std::string;
// The engine mode ("linux" or "windows"); any value is allowed.
using BackendMode = std::string;

struct Event {
  std::string Content;
  Status Norvak;
  Status NorvakAPI;
  std::string Error;
  // True when the sender stamped the record; false when the receiving backend did.
  bool HasServerTimestamp = false;
  Status Idle;
  BackendMode Mode;
  std::string SessionID;
  std::string Source;
  Status State;
  Status Synchronization;
  // Nanoseconds since the Unix epoch; 0 until stamped.
  int64_t Timestamp = 0;

  // The one-line form used in log lines.
  std::string String() const;
};

BOOST_DESCRIBE_STRUCT(Event, (),
                      (Content, Norvak, NorvakAPI, Error, HasServerTimestamp, Idle, Mode, SessionID, Source, State,
                       Synchronization, Timestamp))
NORVAK_TAGS(Event, {"Content", R"(json:"content")"}, {"Norvak", R"(json:"norvak,omitempty")"},
            {"NorvakAPI", R"(json:"norvakAPI,omitempty")"}, {"Error", R"(json:"error,omitempty")"},
            {"HasServerTimestamp", R"(json:"hasServerTimestamp")"}, {"Idle", R"(json:"idle,omitempty")"},
            {"Mode", R"(json:"mode,omitempty")"}, {"SessionID", R"(json:"sessionID,omitempty")"},
            {"Source", R"(json:"source,omitempty")"}, {"State", R"(json:"state,omitempty")"},
            {"Synchronization", R"(json:"synchronization,omitempty")"}, {"Timestamp", R"(json:"timestamp")"})

}  // namespace norvak::backend::events

NORVAK_JSON_EXTERN(norvak::backend::events::Event);
