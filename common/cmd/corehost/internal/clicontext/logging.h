// The package's one log component and error helper, shared by the context keeper and the watcher.
#pragma once

namespace norvak::logger {
class ComponentLogger;
}
namespace norvak::errordef {
class Helper;
}

namespace norvak::corehost::clicontext::internal {

const logger::ComponentLogger& log();
const errordef::Helper& errs();

}  // namespace norvak::corehost::clicontext::internal
