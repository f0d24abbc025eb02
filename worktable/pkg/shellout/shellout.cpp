/*
 * Starts a program in a given folder, collects what it prints and returns either that text or an
 * error that quotes it. The public functions share one path through run and differ in the Capture
 * value they pass, which decides where standard error goes and whether a failure shows it.
 */
#include "worktable/pkg/shellout/shellout.h"

#include "base/format.h"
#include "base/process.h"
#include "base/strings.h"

namespace norvak::worktable::shellout {

namespace {

// kSplit and kStdout both keep the streams apart; they differ in the failure text, where only
// kSplit adds standard error.
enum class Capture { kSplit, kStdout, kCombined };

base::Result<std::string> run(const base::Context& ctx, const std::string& dir, const std::string& program,
                              const std::vector<std::string>& args, Capture capture) {
  base::Command cmd(ctx, program, args);
  cmd.Dir = dir;
  std::string out;
  std::string errOut;
  cmd.Stdout = base::Stdio::Capture(&out);
  // With kCombined both streams go to one string. Otherwise errOut takes standard error, and a
  // successful run drops it.
  cmd.Stderr = capture == Capture::kCombined ? base::Stdio::Capture(&out) : base::Stdio::Capture(&errOut);
  base::Error err = cmd.Run();
  if (!err) return out;
  std::string shown = out;
  // For "out\n" and "err\n" with exit status 3, shown becomes "out\n", the dashes, "err\n" and one
  // more line feed.
  if (capture == Capture::kSplit && cmd.ExitCode() > 0 && !errOut.empty()) {
    shown += "-------------\n" + errOut + "\n";
  }
  return base::Error::New(
      base::Sprintf("error while executing '%s %s' : %s: %s", program, base::Join(args, " "), err.Message(), shown));
}

}  // namespace

base::Result<std::string> ExecWithContextInDir(const base::Context& ctx, const std::string& dir,
                                               const std::string& program, const std::vector<std::string>& args) {
  return run(ctx, dir, program, args, Capture::kSplit);
}

base::Result<std::string> ExecWithContextInDirStdout(const base::Context& ctx, const std::string& dir,
                                                     const std::string& program, const std::vector<std::string>& args) {
  return run(ctx, dir, program, args, Capture::kStdout);
}

base::Result<std::string> CombinedExecWithContextInDir(const base::Context& ctx, const std::string& dir,
                                                       const std::string& program,
                                                       const std::vector<std::string>& args) {
  return run(ctx, dir, program, args, Capture::kCombined);
}

}  // namespace norvak::worktable::shellout
