#include "sync/pkg/identifier/identifier.h"

#include <cctype>

namespace norvak::sync::identifier {
namespace {

bool IsCurrent(std::string_view id) {
  if (id.size() != 48 || id[4] != '_') return false;
  for (size_t i = 0; i < 4; ++i)
    if (id[i] < 'a' || id[i] > 'z') return false;
  for (size_t i = 5; i < id.size(); ++i)
    if (!std::isalnum(static_cast<unsigned char>(id[i]))) return false;
  return true;
}

bool IsLegacy(std::string_view id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (id[i] != '-') return false;
    } else if (!((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool IsValid(std::string_view id) { return IsCurrent(id) || IsLegacy(id); }

std::string Truncated(std::string_view id) {
  if (IsCurrent(id)) return std::string(id.substr(0, 13));
  if (IsLegacy(id)) return std::string(id.substr(0, 8));
  return "";
}

}  // namespace norvak::sync::identifier
