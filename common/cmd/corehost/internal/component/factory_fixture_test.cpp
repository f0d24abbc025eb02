#include "common/cmd/corehost/internal/component/factory_fixture_test.h"

namespace norvak::corehost::component::testing {

using Any = base::json::Any;

void FactoryTest::SetUp() {
  loader->schema = {{"NorvakBinInstallPath", ValueType::String}, {"EnableCliHints", ValueType::Bool},
                  {"TranslumeEnabled", ValueType::Bool},       {"Organisations", ValueType::StringList},
                  {"linuxNorvakdConfiguration", ValueType::Map}, {"DisableUpdate", ValueType::Bool},
                  {"MemoryMiB", ValueType::Int},               {"AutoStart", ValueType::Bool},
                  {"WslEngineEnabled", ValueType::Bool}};
  loader->values = {{"MemoryMiB", 2048}, {"EnableCliHints", true}, {"Organisations", Any::array({"a"})}};
  loader->defaults = {{"MemoryMiB", 2048}, {"AutoStart", false}, {"EnableCliHints", true}};
  f = NewFactory(loader);
}

}  // namespace norvak::corehost::component::testing
