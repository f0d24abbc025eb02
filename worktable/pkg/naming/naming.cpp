/*
 * Lowers the typed text, then filters it byte by byte, so multi-byte characters drop out.
 */
#include "worktable/pkg/naming/naming.h"

#include "base/strings.h"

namespace norvak::worktable::naming {

std::string Safe(std::string_view name) {
  std::string lowered = base::ToLower(base::ReplaceAll(base::TrimSpace(name), " ", "_"));
  std::string kept;
  for (char c : lowered) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') kept += c;
  }
  // Cut last, because dropping characters can expose a separator: "!-a" is "-a" here, then "a".
  size_t start = kept.find_first_not_of("_-");
  return start == std::string::npos ? std::string() : kept.substr(start);
}

}  // namespace norvak::worktable::naming
