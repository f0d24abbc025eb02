/*
 * Converts a forward's mode to and from JSON and builds the text that describes a forward.
 * String() takes its protocol word from FamilyProto(), which depends on the mode that
 * UnmarshalJSON stored.
 */
#include "common/pkg/backend/ports/ports.h"

#include "base/format.h"

namespace norvak::backend::ports {

base::Result<std::string> PortForwardMode::MarshalJSON() const { return base::json::Marshal(name_); }

base::Error PortForwardMode::UnmarshalJSON(std::string_view data) {
  int64_t legacy = 0;
  // An error tests true, so this branch runs when the data decodes as an integer: 1 becomes
  // IPv4-only. JSON null also decodes, leaving legacy at 0, and so reads as Dual-stack.
  if (!base::json::Unmarshal(data, legacy)) {
    switch (legacy) {
      case 0:
        *this = kDualStack;
        return {};
      case 1:
        *this = kIPv4Only;
        return {};
      case 2:
        *this = kIPv6Only;
        return {};
      default:
        return base::Errorf("invalid legacy tunnelry mode value: %d", legacy);
    }
  }
  std::string name;
  NORVAK_RETURN_IF_ERROR(base::json::Unmarshal(data, name));
  // The name is kept as read, so "sideways" is stored and FamilyProto() adds no suffix for it.
  name_ = std::move(name);
  return {};
}

std::string PortForward::FamilyProto() const {
  if (Mode == kIPv4Only) return Proto + "4";
  if (Mode == kIPv6Only) return Proto + "6";
  return Proto;
}

std::string PortForward::String() const {
  std::string annotation = Annotation.empty() ? "" : Annotation + " ";
  // Socket forwards have paths instead of addresses and ports, and skip FamilyProto(), so their
  // mode does not show.
  if (Proto == "unix") return base::Sprintf("%s%s forward from %s to %s", annotation, Proto, OutPath, InPath);
  return base::Sprintf("%s%s forward from %s:%d to %s:%d", annotation, FamilyProto(), OutIp, OutPort, InIp, InPort);
}

}  // namespace norvak::backend::ports
