// Engine log output as the backend's adapter logger parses it: another engine process's lines,
// complete or torn, re-emitted under the backend log.
#include <cstdint>

#include "common/pkg/syncwright/conduit/conduit.h"

namespace norvak::syncwright::conduit {
namespace {

int FuzzOne(const uint8_t* data, size_t size) {
  static const logger::ComponentLogger log = logger::Component("syncwright-fuzz");
  auto writer = NewAdapterLogger(log).Writer(sync::logging::LevelInfo);
  (void)writer->Write(data, size);
  return 0;
}

}  // namespace
}  // namespace norvak::syncwright::conduit

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return norvak::syncwright::conduit::FuzzOne(data, size);
}
