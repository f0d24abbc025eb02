// The registry access policy's refresh schedule, saved after every download attempt.

#include "common/cmd/corehost/internal/registryaccess/refresh.h"
#include "common/pkg/paths/paths.h"
#include "tests/crashsafety/crashsafety.h"

namespace norvak::crashsafety {
namespace {

namespace registryaccess = corehost::registryaccess;

// The path is worked out on each call, so set-up, write and reader all meet at the same file
// without sharing an object. The dereference needs AppData to yield a path.
std::string StateFile() { return *paths::AppData() + "/vetgate-state.json"; }

StateWrite VetgateState() {
  return {
      .name = "registry access refresh schedule vetgate-state.json",
      .prepare =
          [] {
            // A success comes first, so the failures of the write start from a schedule with no
            // failure behind it.
            registryaccess::stateMachine s(registryaccesstypes::DefaultTimes(), StateFile());
            s.onSuccessfulDownload(base::Now(), registryaccesstypes::DefaultTimes());
          },
      .begin =
          [] {
            // Built before the function is returned, so loading the state is not part of the
            // write. The function shares ownership, which keeps the machine alive after this
            // lambda ends.
            auto s = std::make_shared<registryaccess::stateMachine>(registryaccesstypes::DefaultTimes(), StateFile());
            return [s] {
              for (int i = 0; i < 3; ++i) s->onFailedHubDown(base::Now());
            };
          },
      .read =
          []() -> base::Result<std::string> {
            // A new machine on the same file shows what a start would load, not what the writer
            // held in memory.
            registryaccess::stateMachine s(registryaccesstypes::DefaultTimes(), StateFile());
            return base::Sprintf("offline %v back-off %s\n", s.state.Offline,
                                 base::FormatDuration(s.state.LastHubDownRetryInterval));
          },
      .files = [] { return std::vector<std::string>{StateFile()}; },
      // The attempts save one after another: any one of their records is whole.
      .acceptable = [](const State&, const State& seen, const State&) {
        // Three attempts give states between before and after, so neither is compared. The
        // emptiness test must come first, as it guards seen[0].
        return !seen.empty() && (seen[0] == "<absent>" || seen[0].find("\"LastHubDownRetryInterval\"") != std::string::npos);
      },
  };
}

}  // namespace

std::vector<StateWrite> RegistryAccessWrites() { return {VetgateState()}; }

}  // namespace norvak::crashsafety
