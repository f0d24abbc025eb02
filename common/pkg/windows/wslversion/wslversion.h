// The installed WSL's own version and its kernel's, asked afresh at every call.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/partial.h"
#include "base/result.h"
#include "common/pkg/errordef/errordef.h"
#include "common/pkg/windows/wsl/wslexec/wslexec.h"

namespace norvak::windows::wslversion {

namespace detail {
const errordef::Helper& errs();
}
inline const base::Error ErrVersionNotSupported = detail::errs().New("wsl.exe --version not supported");
inline const base::Error ErrParseWSLVersion = detail::errs().New("could not parse wsl version");
inline const base::Error ErrParseKernelVersion = detail::errs().New("could not parse kernel version");

// Each answer is a version text; an empty one (no error) when WSL printed nothing.
class WSLVersion {
 public:
  virtual ~WSLVersion() = default;
  virtual base::Result<std::string> GetKernelVersion(const base::Context& ctx) = 0;
  virtual base::Result<std::string> GetKernelVersionFromStatus(const base::Context& ctx) = 0;
  virtual base::Result<std::string> GetWSLVersion(const base::Context& ctx) = 0;
};

class wslVersion : public WSLVersion {
 public:
  base::Result<std::string> GetKernelVersion(const base::Context& ctx) override;
  base::Result<std::string> GetKernelVersionFromStatus(const base::Context& ctx) override;
  base::Result<std::string> GetWSLVersion(const base::Context& ctx) override;

  std::shared_ptr<wsl::wslexec::WSLExec> exec;
};

using Option = std::function<void(wslVersion&)>;
std::shared_ptr<WSLVersion> NewWSLVersion(const std::vector<Option>& options = {});

// Runs one query with a 10 s time-out: standard output, or the command's error.
base::Partial<std::string> execWSLCmd(const base::Context& ctx, wsl::wslexec::WSLExec& exec,
                                               std::vector<std::string> args);

}  // namespace norvak::windows::wslversion
