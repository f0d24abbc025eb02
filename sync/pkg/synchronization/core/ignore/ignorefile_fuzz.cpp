// The per-share ignore file is written by users and read at every connection.
#include <cstdint>
#include <string_view>

#include "sync/pkg/synchronization/core/ignore/ignore.h"

namespace norvak::sync::core::ignore {
namespace {

// Feeds one input through parsing, construction and matching. A refused input is a normal result
// and returns 0 too.
int FuzzOne(const uint8_t* data, size_t size) {
  auto patterns = norvakignore::ReadAll(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!patterns.ok()) return 0;
  auto ignorer = NewSessionIgnorer(Syntax::Norvak, IgnoreVCSMode::Ignore, *patterns);
  if (ignorer.ok()) {
    (void)(*ignorer)->Ignore("a/b", true);
    (void)(*ignorer)->Ignore("node_modules", false);
  }
  // Inputs with more than 64 patterns skip the native ignorer, which bounds the work done here.
  if (patterns->size() <= 64) {
    auto native = NewSessionIgnorer(Syntax::Syncwright, IgnoreVCSMode::Propagate, *patterns);
    if (native.ok()) (void)(*native)->Ignore("a/b/c", false);
  }
  return 0;
}

}  // namespace
}  // namespace norvak::sync::core::ignore

// The fuzzing engine links against this unmangled name, so it must stay outside the unnamed
// namespace.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return norvak::sync::core::ignore::FuzzOne(data, size);
}
