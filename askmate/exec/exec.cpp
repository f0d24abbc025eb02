/*
 * Delivers a suggested command in one of two ways, chosen in RunOrCopy by the shell-out flag. The
 * copying path does not run the command, and the running path does not touch the clipboard.
 */
#include "askmate/exec/exec.h"

#include <cstdio>

#include "base/process.h"
#include "platform/clipboard/clipboard.h"
#include "platform/env.h"

namespace norvak::askmate::exec {

base::Error CopyToClipboard(const std::string& command, const RenderFunc& render) {
  // Comes before the notice, so the user is not told of a copy when the clipboard cannot be
  // opened.
  if (platform::clipboard::Init()) return {};
  if (render) {
    const std::string notice = render("The command **" + command +
                                      "** was copied to your clipboard! Run with *-s* or *--shell-out* to directly execute.");
    std::fwrite(notice.data(), 1, notice.size(), stdout);
    std::fflush(stdout);
  }
  platform::clipboard::WriteText(command).IgnoreError();  // a clipboard that fails is not reported
  return {};
}

std::string RunQuestion(const std::string& command) { return "Run " + command + "?"; }

base::Error RunOrCopy(const std::string& command, bool shellOut, const RenderFunc& render, const AskFunc& ask) {
  if (!shellOut) return CopyToClipboard(command, render);
  // A missing ask function counts as a refusal, as does any answer but exactly "yes"; declining is
  // success, not an error.
  if (!ask || ask(RunQuestion(command)) != "yes") return {};
  std::string shell = platform::Getenv("SHELL");
  if (shell.empty()) shell = "/bin/sh";
  // The command is the one argument of the shell's -c, as the user would type it.
  base::Command cmd(shell, {"-c", command});
  cmd.Stdin = base::Stdio::Inherit();
  cmd.Stdout = base::Stdio::Inherit();
  cmd.Stderr = base::Stdio::Inherit();
  if (auto err = cmd.Run()) return err.Wrap("running the suggested command");
  return {};
}

}  // namespace norvak::askmate::exec
