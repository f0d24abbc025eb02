// The engine's event messages and the options of an events request.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/describe.h"
#include "base/json.h"
#include "engineclient/api/types/filters/filters.h"

namespace norvak::engineclient::api::types::events {

// The kind of object an event is about ("container", "image", ...); the filter key "type".
using Type = std::string;
// What happened ("create", "die", ...); the filter key "event".
using Action = std::string;

// The object of an event.
struct Actor {
  std::string ID;
  std::map<std::string, std::string> Attributes;
};
BOOST_DESCRIBE_STRUCT(Actor, (), (ID, Attributes))

// One event of the stream.
struct Message {
  std::string Status;
  std::string ID;
  std::string From;
  events::Type Type;
  events::Action Action;
  events::Actor Actor;
  std::string Scope;
  int64_t Time = 0;      // whole seconds
  int64_t TimeNano = 0;  // nanoseconds
};
BOOST_DESCRIBE_STRUCT(Message, (), (Status, ID, From, Type, Action, Actor, Scope, Time, TimeNano))
NORVAK_TAGS(Message, {"Status", R"(json:"status,omitempty")"}, {"ID", R"(json:"id,omitempty")"},
            {"From", R"(json:"from,omitempty")"}, {"Scope", R"(json:"scope,omitempty")"},
            {"Time", R"(json:"time,omitempty")"}, {"TimeNano", R"(json:"timeNano,omitempty")"})

// The events request: Since and Until take a duration back from now, a date, a date-time or a
// Unix timestamp (see GetTimestamp); empty means unbounded.
struct ListOptions {
  std::string Since;
  std::string Until;
  filters::Args Filters;
};

}  // namespace norvak::engineclient::api::types::events
