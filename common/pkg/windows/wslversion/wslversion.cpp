/*
 * Asks wsl.exe for its own version and its kernel's by running --version or --status and parsing
 * one line of the output. Each query goes through execWSLCmd, which limits its time and returns
 * the output together with any error. Empty output is passed on as an empty version without an
 * error, while an unsupported flag and an unreadable line become distinct errors that callers can
 * match.
 */
#include "common/pkg/windows/wslversion/wslversion.h"

#include <chrono>

#include "base/strings.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/telemetry/trace.h"
#include "common/pkg/windows/wsl/version.h"

namespace norvak::windows::wslversion {

namespace detail {
const errordef::Helper& errs() {
  static const errordef::Helper h = errordef::NewHelper("version", {});
  return h;
}
}  // namespace detail

namespace {

using detail::errs;

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("version");
  return l;
}

// Lines end at a line feed; a carriage return before it goes.
std::vector<std::string> lines(const std::string& text) {
  // Text ending in a line feed splits into one empty piece too many, which is dropped so that
  // back() is the last printed line: "A\r\nB\r\n" gives "A" and "B". Empty text gives no lines, so
  // callers return before asking for one.
  std::vector<std::string> out;
  for (std::string l : base::Split(text, "\n")) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    out.push_back(std::move(l));
  }
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// "wsl --version": its output, or the error a failure stands for.
base::Result<std::string> versionOutput(const base::Context& ctx, wsl::wslexec::WSLExec& exec) {
  // The output matters even when the command failed, since it shows whether wsl.exe rejected the
  // flag itself.
  auto [out, err] = execWSLCmd(ctx, exec, {"--version"});
  if (err) {
    if (!wsl::wslexec::FlagSupported(out)) return ErrVersionNotSupported;
    return errs().Wrap(err, "executing wsl --version");
  }
  if (out.empty()) log().Info("wsl --version returned no data");
  return out;
}

// Keeps the parser's message as the text and the sentinel as the wrapped error, so the message
// says what was found and base::Is still recognises the kind.
base::Result<std::string> parsed(const base::Result<std::string>& version, const base::Error& sentinel) {
  if (version.ok()) return version;
  return errs().Wrap(sentinel, version.error().Message());
}

template <typename F>
base::Result<std::string> inSpan(const base::Context& ctx, const char* name, F fn) {
  auto [sctx, span] = telemetry::NamedSpan(ctx, name);
  auto out = fn(sctx);
  span.End();
  return out;
}

}  // namespace

// The time-out is derived from ctx, so the caller's own cancellation or earlier deadline still
// applies.
base::Partial<std::string> execWSLCmd(const base::Context& ctx, wsl::wslexec::WSLExec& exec,
                                               std::vector<std::string> args) {
  auto [tctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(10));
  auto out = std::make_shared<wsl::wslexec::Buffer>(), err = std::make_shared<wsl::wslexec::Buffer>();
  auto cmd = exec.CommandContext(tctx, std::move(args));
  cmd->WithStdout(out).WithStderr(err);
  base::Error runErr = cmd->Run();
  std::pair<std::string, base::Error> result{out->Text(), {}};
  if (runErr) result.second = wsl::wslexec::NewWSLCommandError(tctx, *cmd, result.first, runErr);
  // Cancelled last, after the command has finished and its error has been built from tctx, so this
  // call cannot affect either.
  cancel();
  return result;
}

std::shared_ptr<WSLVersion> NewWSLVersion(const std::vector<Option>& options) {
  auto v = std::make_shared<wslVersion>();
  v->exec = wsl::wslexec::NewWSLExec();
  for (const Option& o : options) o(*v);
  return v;
}

base::Result<std::string> wslVersion::GetWSLVersion(const base::Context& ctx) {
  return inSpan(ctx, "wsl_get_wsl_version", [&](const base::Context& sctx) -> base::Result<std::string> {
    auto out = versionOutput(sctx, *exec);
    if (!out.ok() || out->empty()) return out;
    // The WSL version is taken from the first line of --version.
    return parsed(wsl::ParseWSLVersion(lines(*out).front()), ErrParseWSLVersion);
  });
}

base::Result<std::string> wslVersion::GetKernelVersion(const base::Context& ctx) {
  return inSpan(ctx, "wsl_get_kernel_version", [&](const base::Context& sctx) -> base::Result<std::string> {
    auto out = versionOutput(sctx, *exec);
    if (!out.ok() || out->empty()) return out;
    auto ls = lines(*out);
    // The kernel is on the second line. With a single line, that one goes to the parser, which
    // avoids reading past the end.
    return parsed(wsl::ParseKernelVersion(ls.size() > 1 ? ls[1] : ls.front()), ErrParseKernelVersion);
  });
}

base::Result<std::string> wslVersion::GetKernelVersionFromStatus(const base::Context& ctx) {
  return inSpan(ctx, "wsl_get_kernel_version_from_status", [&](const base::Context& sctx) -> base::Result<std::string> {
    auto [out, err] = execWSLCmd(sctx, *exec, {"--status"});
    if (err) return errs().Wrap(err, "executing wsl --status");
    if (out.empty()) {
      log().Info("wsl --status returned no data");
      return std::string();
    }
    // --status is read from its last line, and this query also works where --version is not
    // supported.
    return parsed(wsl::ParseKernelVersion(lines(out).back()), ErrParseKernelVersion);
  });
}

}  // namespace norvak::windows::wslversion
