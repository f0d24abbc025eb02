// Whether the installed WSL must be updated, and the update itself: in this process, or
// through the administrator program gatewarden started elevated by the Windows shell.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "common/pkg/errordef/errordef.h"
#include "common/pkg/windows/wsl/wslexec/wslexec.h"
#include "common/pkg/windows/wslversion/wslversion.h"

namespace norvak::windows::wslupdate {

namespace detail {
const errordef::Helper& errs();
}
inline const base::Error ErrWebDownloadNotSupported = detail::errs().New("wsl.exe --update --web-download not supported");
inline const base::Error ErrManualUpdateRequired = detail::errs().New("a manual wsl update is required");

// What the shell answers when the user refuses elevation.
inline const base::Error ErrShellAccessDenied = base::Error::New("the operating system denied access to the specified file");

// The Windows shell's start of a program with a verb ("runas": elevated), waited for; the
// program's exit code is not examined.
class Shell {
 public:
  virtual ~Shell() = default;
  virtual base::Error Execute(const base::Context& ctx, const std::string& verb, const std::string& file,
                              const std::vector<std::string>& args, const std::string& dir) = 0;
};
// This machine's shell: the program runs with this process's rights; a file it may not run
// is the refused elevation.
std::shared_ptr<Shell> NewShell();

class WSLUpdater {
 public:
  virtual ~WSLUpdater() = default;
  virtual base::Error ElevatedUpdate(const base::Context& ctx) = 0;
  virtual base::Error UpdateApplication(const base::Context& ctx) = 0;
  virtual base::Result<bool> UpdateRequired(const base::Context& ctx, bool useNewCheck) = 0;
};

class wslUpdater : public WSLUpdater {
 public:
  base::Error ElevatedUpdate(const base::Context& ctx) override;
  base::Error UpdateApplication(const base::Context& ctx) override;
  base::Result<bool> UpdateRequired(const base::Context& ctx, bool useNewCheck) override;

  std::shared_ptr<wsl::wslexec::WSLExec> exec;
  std::shared_ptr<wslversion::WSLVersion> version;
  std::mutex mu;
  // The platform facilities the updater uses.
  std::function<base::Result<std::string>()> adminBinary;
  std::shared_ptr<Shell> shell;
  std::function<bool()> elevated;
};

using Option = std::function<void(wslUpdater&)>;
std::shared_ptr<WSLUpdater> NewWSLUpdater(const std::vector<Option>& options = {});

// Whether version a is at least b (loose semantic versions: optional "v", any count of
// numbers, pre-release after "-" sorting first, build data after "+" not counted).
base::Result<bool> GreaterThanOrEqual(std::string_view a, std::string_view b);

// The engine's WSL update step; options reach the updater it builds.
base::Error StartWSLUpdate(const base::Context& ctx, const std::string& installMode, bool useNewCheck,
                           const std::vector<Option>& options = {});

}  // namespace norvak::windows::wslupdate
