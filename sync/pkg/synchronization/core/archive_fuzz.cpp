// Archives are read back from disk at every session start.
#include <cstdint>

#include "sync/pkg/synchronization/core/change.h"
#include "sync/pkg/synchronization/core/entry.h"

namespace norvak::sync::core {
namespace {

int FuzzOne(const uint8_t* data, size_t size) {
  auto archive = UnmarshalArchive(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!archive.ok()) return 0;
  // The results are dropped on purpose: archives that fail validation also go through the calls
  // below, which have to cope with whatever UnmarshalArchive accepts.
  EnsureValid(&*archive, true).IgnoreError();
  EnsureValid(&*archive, false).IgnoreError();
  (void)Count(archive->content.get());
  (void)Problems(archive->content);
  (void)Synchronizable(archive->content);
  (void)Diff("", archive->content, nullptr);
  // An accepted archive must survive being written and read again unchanged. The trap turns a
  // difference into a crash, which is what the fuzzer reports.
  auto again = UnmarshalArchive(MarshalArchive(*archive));
  if (!again.ok() || !Equal(again->content.get(), archive->content.get(), true)) __builtin_trap();
  return 0;
}

}  // namespace
}  // namespace norvak::sync::core

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return norvak::sync::core::FuzzOne(data, size);
}
