// Whether this host can run the container-isolation mode: in the WSL 2 engine mode it needs a
// recent enough WSL and WSL kernel; every other mode qualifies.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/result.h"
#include "common/pkg/windows/wslversion/wslversion.h"

namespace norvak::corehost::engines::sealcell {

class SEALCELL {
 public:
  virtual ~SEALCELL() = default;
  // An error comes with "not supported": the version text could not be understood.
  virtual base::Result<bool> IsSupportedOnHost(const base::Context& ctx, bool wsl2) = 0;
};

// The two answers are worked out once per process, shared by every Sealcell: a host's WSL does
// not change under a running backend, and asking it costs a WSL command each time.
class Sealcell : public SEALCELL {
 public:
  explicit Sealcell(std::shared_ptr<windows::wslversion::WSLVersion> wslVersionGetter)
      : wslVersionGetter(std::move(wslVersionGetter)) {}

  base::Result<bool> IsSupportedOnHost(const base::Context& ctx, bool wsl2) override;

 private:
  base::Result<bool> isSupportedOnHost(const base::Context& ctx, bool wsl2);
  base::Result<bool> isValidWSLVersion(const base::Context& ctx);
  base::Result<bool> isValidWSLKernelVersion(const base::Context& ctx);

  std::shared_ptr<windows::wslversion::WSLVersion> wslVersionGetter;
};

// The check over the installed WSL.
std::shared_ptr<Sealcell> NewSealcell(std::shared_ptr<windows::wslversion::WSLVersion> wslVersionGetter);

namespace testing {
// Forgets both answers, so that a test starts from a process that never asked.
void ResetCache();
}  // namespace testing

}  // namespace norvak::corehost::engines::sealcell
