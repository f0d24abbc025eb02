// The receiving half fed what a peer likes: packets (each a two-byte length and its bytes) into
// a fresh folder beside another. Whatever it accepts or refuses, nothing appears beside it.
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "buildengine/session/dirsync/dirsync.h"
#include "buildengine/session/dirsync/dirsync_testing.h"

namespace {

size_t entries(const std::string& dir) {
  size_t n = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (auto* e = ::readdir(d)) n += std::string(e->d_name) != "." && std::string(e->d_name) != "..";
    ::closedir(d);
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::buildengine::session::dirsync;
  char tmpl[] = "/tmp/dirsync-fuzz-XXXXXX";
  if (!::mkdtemp(tmpl)) return 0;
  const std::string base = tmpl;
  std::filesystem::create_directories(base + "/dest");
  {
    auto [peer, me] = Pipe();
    size_t at = 0;
    while (at + 2 <= size) {
      size_t n = std::min<size_t>(size - at - 2, size_t(data[at]) << 8 | data[at + 1]);
      ::dirsync::Packet p;
      if (p.ParseFromArray(data + at + 2, static_cast<int>(n))) peer->Send(p).IgnoreError();  // in memory
      at += 2 + n;
    }
    peer->CloseSend().IgnoreError();  // in memory
    ReceiveOpt opt;
    opt.merge = (size & 1) != 0;
    Receive(norvak::base::Context::Background(), *me, base + "/dest", opt).IgnoreError();  // refusals are fine
  }
  if (entries(base) != 1) __builtin_trap();
  std::error_code ec;
  std::filesystem::remove_all(base, ec);
  return 0;
}
