// The connection's trace lines: written, with the date and time before them, only when the
// process started with DEBUG set.
#pragma once

#include <fmt/format.h>

#include <string>

namespace norvak::buildplugin::spdystream::detail {

bool DebugEnabled();
void DebugLine(const std::string& line);

template <typename... Args>
void Debugf(fmt::format_string<Args...> format, Args&&... args) {
  if (DebugEnabled()) DebugLine(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace norvak::buildplugin::spdystream::detail
