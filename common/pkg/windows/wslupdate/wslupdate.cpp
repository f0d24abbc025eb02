/*
 * Decides whether the installed WSL is recent enough and brings it up to date. StartWSLUpdate
 * drives the flow: a process without root first has the administrator program do the update, then
 * checks and updates here if the check still asks for it; a process with root updates here
 * straight away. The check compares dotted versions as numbers and, when WSL gives no usable
 * answer, assumes an update is needed. The updater's collaborators sit in fields that options can
 * replace.
 */
#include "common/pkg/windows/wslupdate/wslupdate.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "base/format.h"
#include "base/process.h"
#include "base/strings.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/paths/paths.h"
#include "common/pkg/recovery/catalogue.h"
#include "common/pkg/telemetry/trace.h"

namespace norvak::windows::wslupdate {

namespace detail {
// A function-local static, built on first use, because the header's inline error constants call
// this while static initialisation is still running.
const errordef::Helper& errs() {
  static const errordef::Helper h = errordef::NewHelper("update", {});
  return h;
}
}  // namespace detail

namespace {

using detail::errs;

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("update");
  return l;
}

// The new check compares WSL's own version with this one, the legacy check compares the kernel
// with the one below; a version equal to its minimum passes.
constexpr const char* kMinimumWSLVersion = "2.1.5";
constexpr const char* kMinimumKernelVersion = "5.10.102";

struct version {
  std::vector<uint64_t> numbers;
  std::string prerelease;
};

// Build data is cut off before the search for "-", so a dash inside it is not taken for a
// pre-release: "v2.1.5-rc1+a-b" gives 2, 1, 5 and "rc1".
base::Result<version> parseVersion(std::string_view text) {
  std::string_view rest = text;
  if (base::HasPrefix(rest, "v")) rest.remove_prefix(1);
  if (size_t plus = rest.find('+'); plus != std::string_view::npos) rest = rest.substr(0, plus);
  version v;
  if (size_t dash = rest.find('-'); dash != std::string_view::npos) {
    v.prerelease = std::string(rest.substr(dash + 1));
    rest = rest.substr(0, dash);
    if (v.prerelease.empty()) return base::Errorf("malformed version: %s", text);
  }
  for (const std::string& part : base::Split(rest, ".")) {
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    // from_chars stops at the first non-digit without an error, so the end is compared too;
    // otherwise "5x" would pass as 5. An empty part, as in "2..5", and a number beyond 64 bits are
    // malformed as well.
    if (part.empty() || ec != std::errc() || end != part.data() + part.size()) {
      return base::Errorf("malformed version: %s", text);
    }
    v.numbers.push_back(n);
  }
  return v;
}

// Ends the span after fn has returned, so the early returns inside the lambdas below need no End
// of their own.
template <typename F>
auto inSpan(const base::Context& ctx, const char* name, F fn) {
  auto [sctx, span] = telemetry::NamedSpan(ctx, name);
  auto out = fn(sctx);
  span.End();
  return out;
}

class localShell : public Shell {
 public:
  base::Error Execute(const base::Context& ctx, const std::string&, const std::string& file,
                      const std::vector<std::string>& args, const std::string& dir) override {
    base::Command cmd(ctx, file, args);
    cmd.Dir = dir;
    base::Error err = cmd.Run();
    // A program that started and then exited with a failure counts as executed; only a failure to
    // run it is reported. That is why StartWSLUpdate checks the version again instead of relying
    // on this result.
    if (!err || base::As<base::ExitError>(err)) return {};
    if (base::ErrnoOf(err) == EACCES || base::ErrnoOf(err) == EPERM) return ErrShellAccessDenied;
    return err;
  }
};

}  // namespace

std::shared_ptr<Shell> NewShell() { return std::make_shared<localShell>(); }

base::Result<bool> GreaterThanOrEqual(std::string_view a, std::string_view b) {
  auto va = parseVersion(a);
  if (!va.ok()) return errs().Wrap(va.error(), "could not parse version string passed to the first parameter");
  auto vb = parseVersion(b);
  if (!vb.ok()) return errs().Wrap(vb.error(), "could not parse version string passed to the second parameter");
  const size_t n = std::max(va->numbers.size(), vb->numbers.size());
  for (size_t i = 0; i < n; i++) {
    const uint64_t x = i < va->numbers.size() ? va->numbers[i] : 0;
    const uint64_t y = i < vb->numbers.size() ? vb->numbers[i] : 0;
    if (x != y) return x > y;
  }
  // With equal numbers, the side without a pre-release is the higher one: "2.1.5-rc1" against
  // "2.1.5" gives false. If both have one, the texts are compared character by character, so
  // "rc10" sorts before "rc2".
  if (va->prerelease.empty() != vb->prerelease.empty()) return va->prerelease.empty();
  return va->prerelease >= vb->prerelease;
}

std::shared_ptr<WSLUpdater> NewWSLUpdater(const std::vector<Option>& options) {
  auto u = std::make_shared<wslUpdater>();
  u->exec = wsl::wslexec::NewWSLExec();
  u->version = wslversion::NewWSLVersion();
  u->adminBinary = [] { return paths::InstallPaths().AdminBinary(); };
  u->shell = NewShell();
  u->elevated = [] { return geteuid() == 0; };
  // Options run last, so they can replace the defaults set above.
  for (const Option& o : options) o(*u);
  return u;
}

base::Result<bool> wslUpdater::UpdateRequired(const base::Context& ctx, bool useNewCheck) {
  if (useNewCheck) {
    return inSpan(ctx, "wsl_update_required", [&](const base::Context& sctx) -> base::Result<bool> {
      auto v = version->GetWSLVersion(sctx);
      // Asked before the answer is looked at: a cancelled query also yields no version, and
      // without this test it would be reported as a required update.
      if (sctx.IsDone()) return sctx.Err();
      if (!v.ok() || v->empty()) {
        log().Info("a version could not be found. assuming that an update is required");
        return true;
      }
      auto ge = GreaterThanOrEqual(*v, kMinimumWSLVersion);
      if (!ge.ok()) return errs().Wrapf(ge.error(), "could not compare wsl versions: %s -> %s", *v, kMinimumWSLVersion);
      if (*ge) {
        log().Infof("WSL is currently version %s. an update is not required", *v);
        return false;
      }
      log().Infof("WSL version is %s. an update is required", *v);
      return true;
    });
  }
  return inSpan(ctx, "wsl_update_required_legacy", [&](const base::Context& sctx) -> base::Result<bool> {
    // Held here and in UpdateApplication, so on one updater this check waits for a running update.
    // The mutex is not recursive: neither method may call the other.
    std::lock_guard l(mu);
    auto v = version->GetWSLVersion(sctx);
    if (v.ok() && !v->empty()) {
      log().Infof("version is %s. an update is not required", *v);
      return false;
    }
    if (sctx.IsDone()) return sctx.Err();
    log().Infof("assuming wsl.exe --version not supported (error: %v). checking wsl.exe --status",
                v.ok() ? std::string() : v.error().Message());
    auto k = version->GetKernelVersionFromStatus(sctx);
    if (k.ok() && !k->empty()) {
      auto ge = GreaterThanOrEqual(*k, kMinimumKernelVersion);
      if (!ge.ok()) return errs().Wrap(ge.error(), "checking wsl update status: could not compare kernel versions");
      if (*ge) {
        log().Infof("checking wsl update status: kernel is currently %s. an update is not required", *k);
        return false;
      }
      log().Infof("checking wsl update status: kernel version is %s. an update is required", *k);
      return true;
    }
    if (sctx.IsDone()) return sctx.Err();
    log().Infof("could not get kernel version from wsl.exe --status (error: %v), assuming an update is required",
                k.ok() ? std::string() : k.error().Message());
    return true;
  });
}

base::Error wslUpdater::UpdateApplication(const base::Context& ctx) {
  return inSpan(ctx, "wsl_update_application", [&](const base::Context& sctx) -> base::Error {
    std::lock_guard l(mu);
    log().Info("updating wsl with -> wsl.exe --update --web-download");
    auto out = std::make_shared<wsl::wslexec::Buffer>(), err = std::make_shared<wsl::wslexec::Buffer>();
    auto cmd = exec->CommandContext(sctx, {"--update", "--web-download"});
    cmd->WithStdout(out).WithStderr(err);
    if (base::Error runErr = cmd->Run()) {
      // A wsl.exe that does not know the flag fails as well, so its standard output tells the two
      // cases apart: an unsupported flag becomes ErrWebDownloadNotSupported, anything else keeps
      // the command's own error.
      if (wsl::wslexec::FlagSupported(out->Text())) {
        return errs().Wrap(wsl::wslexec::NewWSLCommandError(sctx, *cmd, out->Text(), runErr), "updating wsl");
      }
      return errs().Wrap(ErrWebDownloadNotSupported, "updating wsl");
    }
    log().Infof("update completed successfully: %s", out->Text());
    return {};
  });
}

base::Error wslUpdater::ElevatedUpdate(const base::Context& ctx) {
  return inSpan(ctx, "wsl_elevated_update", [&](const base::Context& sctx) -> base::Error {
    auto admin = adminBinary();
    if (!admin.ok()) return errs().Wrap(admin.error(), "updating wsl: unable to retrieve gatewarden.exe path");
    log().Info("waiting for elevated update to complete");
    if (base::Error err = shell->Execute(sctx, "runas", *admin, {"wsl-update"}, "")) {
      // A refusal gets a recovery attached instead of the general text, and it stays findable
      // through the wrapping that StartWSLUpdate adds.
      if (base::Is(err, ErrShellAccessDenied)) return errs().WithRecovery(err, recovery::WslUpdateAccessDenied);
      return errs().Wrap(err, "updating wsl: elevated update failed. See gatewarden.exe.log for more details");
    }
    log().Info("elevated update completed");
    return {};
  });
}

// Manual mode returns before an updater is built, so nothing is run or changed.
// ErrManualUpdateRequired is returned unwrapped.
base::Error StartWSLUpdate(const base::Context& ctx, const std::string& installMode, bool useNewCheck,
                           const std::vector<Option>& options) {
  return inSpan(ctx, "wsl_update", [&](const base::Context& sctx) -> base::Error {
    log().Infof("install mode is set to: %s", installMode);
    if (installMode == "manuallyConfigureWsl") {
      log().Info("user has chosen to manually update wsl. Norvak Desktop will exit");
      return ErrManualUpdateRequired;
    }
    // The cast relies on NewWSLUpdater creating a wslUpdater; it is needed to reach the elevated
    // field, which the interface lacks.
    auto updater = std::static_pointer_cast<wslUpdater>(NewWSLUpdater(options));
    if (!updater->elevated()) {
      if (auto err = updater->ElevatedUpdate(sctx)) return errs().Wrap(err, "updating wsl: elevated update failed");
      // The elevated run does not tell whether the update worked, so the installed version is
      // asked. If it is still too old, the flow falls through to the update in this process.
      auto required = updater->UpdateRequired(sctx, useNewCheck);
      if (!required.ok()) return errs().Wrap(required.error(), "checking update status");
      if (!*required) {
        log().Info("non-elevated update not required");
        return base::Error{};
      }
    }
    log().Info("waiting for non-elevated update to complete");
    if (auto err = updater->UpdateApplication(sctx)) return errs().Wrap(err, "update failed");
    log().Info("non-elevated update completed");
    return base::Error{};
  });
}

}  // namespace norvak::windows::wslupdate
