// Calls a function whenever the current user's Internet Settings change in the registry.
#pragma once

#include <functional>

#include "base/context.h"

namespace norvak::corehost::systemproxy::sysevents {

inline constexpr const char* kInternetSettingsKey = R"(Software\Microsoft\Windows\CurrentVersion\Internet Settings)";

// Calls `changed` once at once and after every change, until ctx ends or the watch fails.
void ListenForConfigChanges(const base::Context& ctx, const std::function<void(const base::Context&)>& changed);

}  // namespace norvak::corehost::systemproxy::sysevents
