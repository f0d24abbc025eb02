// The functions a plug-in hook's message template may call, each given the command that ran.
#pragma once

#include <string>
#include <string_view>

#include "base/cmdline.h"
#include "base/result.h"

namespace norvak::cli::plugins::hooks {

// The names templates call them by.
inline constexpr std::string_view kFlagFunc = "flag";
inline constexpr std::string_view kArgFunc = "arg";

// The current value of the command's flag name, as text.
base::Result<std::string> Flag(base::cmdline::Command& cmd, std::string_view name);
// The positional argument at index of the command's parsed flags; "" when there is none.
base::Result<std::string> Arg(base::cmdline::Command& cmd, int index);

}  // namespace norvak::cli::plugins::hooks
