// "index.json" as another program may have left it in a layout folder: whatever the bytes,
// reading and adding an entry return, and an index that could be read is written back whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "base/file.h"
#include "buildengine/client/ociindex/ociindex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace oi = norvak::buildengine::client::ociindex;
  // Never destroyed: the exit handler that removes the folder runs after the destructors of
  // statics made after its registration, this one among them.
  static const std::string& dir = *[] {
    char tmpl[] = "/tmp/norvak-ociindex-fuzz-XXXXXX";
    auto* d = new std::string(::mkdtemp(tmpl));
    std::atexit([] { std::filesystem::remove_all(dir); });
    return d;
  }();
  {
    std::ofstream out(dir + "/index.json", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto s = oi::NewStoreIndex(dir);
  const bool readable = s.Read().ok();
  oi::Descriptor d;
  d.Digest = "sha256:f";
  auto err = s.Put(d, {oi::Tag("fuzz")});
  if (readable && err) __builtin_trap();
  if (!err && !s.Read().ok()) __builtin_trap();
  return 0;
}
