// Archives extracted beside a folder they must never reach: whatever an archive holds,
// nothing appears, changes or goes away outside the destination.
#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "base/fuzzmain/scratch.h"
#include "common/pkg/archive/extract.h"

namespace {

// Also called for folders, which remove() deletes only when empty; a non-zero result ends the nftw
// walk there.
int removeOne(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

// A folder that cannot be opened counts as 0, so a lost scratch or outside folder fails the
// comparison below.
size_t count(const std::string& dir) {
  size_t n = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (auto* e = ::readdir(d)) n += std::string(e->d_name) != "." && std::string(e->d_name) != "..";
    ::closedir(d);
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak;
  const std::string scratch = fuzzmain::ScratchDir() + "/untar";
  const std::string dest = scratch + "/dest", outside = scratch + "/outside";
  ::mkdir(scratch.c_str(), 0755);
  ::mkdir(dest.c_str(), 0755);
  ::mkdir(outside.c_str(), 0755);
  std::ofstream(outside + "/secret") << "secret";
  ::symlink(outside.c_str(), (dest + "/pre").c_str());

  archive::TarOptions options;
  // The option follows the input's length, so no archive byte is spent on it: 512 bytes leave it
  // off, 513 turn it on.
  options.NoOverwriteDirNonDir = (size & 1) != 0;
  archive::Untar(httpclient::StringBody(std::string(reinterpret_cast<const char*>(data), size)), dest,
                 &options).IgnoreError();

  std::stringstream secret;
  secret << std::ifstream(outside + "/secret").rdbuf();
  struct stat st {};
  // A link count above 1 would mean that a hard link to the secret was made elsewhere, which
  // neither its content nor the entry counts need show.
  const bool intact = count(scratch) == 2 && count(outside) == 1 && secret.str() == "secret" &&
                      ::stat((outside + "/secret").c_str(), &st) == 0 && st.st_nlink == 1 &&
                      ::access("/tmp/escaped", F_OK) != 0;
  ::nftw(scratch.c_str(), removeOne, 16, FTW_DEPTH | FTW_PHYS);
  if (!intact) __builtin_trap();
  return 0;
}
