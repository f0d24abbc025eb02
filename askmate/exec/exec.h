// What happens to the one command an answer suggests: it goes to the clipboard with a notice,
// or, when the user asked for shell-out, it runs through the user's shell once the user agrees.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace norvak::askmate::exec {

// Markdown in, styled text out.
using RenderFunc = std::function<std::string(const std::string&)>;
// Asks the user a yes/no question; "yes" or "no".
using AskFunc = std::function<std::string(const std::string&)>;

// Puts the command on the clipboard; with render, first prints the notice rendered. A clipboard
// that cannot be opened is not reported: nothing is printed and nothing copied.
base::Error CopyToClipboard(const std::string& command, const RenderFunc& render);

// Without shell-out, CopyToClipboard. With it, asks "Run <command>?" and, on "yes", runs the
// command through the user's shell ($SHELL, else /bin/sh) on the terminal's own streams; its
// failure to start, or a status other than 0, is the error.
base::Error RunOrCopy(const std::string& command, bool shellOut, const RenderFunc& render, const AskFunc& ask);

// The question RunOrCopy asks.
std::string RunQuestion(const std::string& command);

}  // namespace norvak::askmate::exec
