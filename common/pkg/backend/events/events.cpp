/*
 * Renders an event as one line of text, skipping empty states.
 */
#include "common/pkg/backend/events/events.h"

namespace norvak::backend::events {

std::string Event::String() const {
  std::string s = std::to_string(Timestamp);
  if (HasServerTimestamp) s += " (from server)";
  auto add = [&](const char* label, const Status& v) {
    if (!v.empty()) s += label + v;
  };
  add(" norvak: ", Norvak);
  add(" norvakAPI: ", NorvakAPI);
  add(" idle: ", Idle);
  add(" synchronization: ", Synchronization);
  // The space after the closing bracket belongs to the format: Content "x" at timestamp 5 gives "5
  // (x) ".
  if (!Content.empty()) s += " (" + Content + ") ";
  return s;
}

}  // namespace norvak::backend::events
