/*
 * Builds stream events, stamping each with an ID and the current time, and gives them a redacted
 * text form and a before-test. The event that stands for "nothing received" is built once, so its
 * ID and timestamp stay the same for every caller.
 */
#include "common/pkg/ipc/ipcstream/ipcstream.h"

#include "base/format.h"
#include "base/json_any.h"
#include "base/time.h"
#include "common/pkg/ipc/identity.h"
#include "common/pkg/ipc/ipcstream/log.h"
#include "common/pkg/obfuscate/obfuscate.h"

namespace norvak::ipc::ipcstream {

const logger::ComponentLogger& Log() {
  static const logger::ComponentLogger log = logger::Component("ipcstream");
  return log;
}

Event NewEvent(const ipcstream::Source& source, const ipcstream::Status& status, base::json::Any content) {
  Event e;
  e.Source = source;
  e.Status = status;
  e.ID = GetID();
  e.Timestamp = base::UnixNano(base::Now());
  e.Content = std::move(content);
  return e;
}

const Event& NoEventReceived() {
  static const Event event = NewEvent(kSourceIPC, kStatusNoEventReceived);
  return event;
}

// Made at start-up so that its time is the program's start.
[[maybe_unused]] static const Event& kNoEventAtStart = NoEventReceived();

std::string Event::String() const {
  std::string out = base::Sprintf("%s (%s) %s %s:", base::FormatRFC3339NanoFixed(base::FromUnixNano(Timestamp)), ID,
                                  Source, Status);
  if (!Content.is_null()) {
    std::string content = obfuscate::JsonString(Content);
    if (!content.empty()) out += " " + content;
  }
  return out;
}

// Equal timestamps or equal IDs give false. An event at 100 with ID a is before one at 200 with ID
// b, but not before one at 200 with ID a.
bool Event::IsBefore(const Event& other) const { return Timestamp < other.Timestamp && ID != other.ID; }

}  // namespace norvak::ipc::ipcstream
