// Archives unpacked into a scratch root beside a folder they must never reach: whatever an
// archive holds, nothing appears or changes beside the root, and no entry left below the root
// leads out of it.
#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "common/pkg/tarcache/untar.h"

namespace {

// nftw walks with FTW_DEPTH, so a folder comes after its contents and is empty when remove reaches
// it; FTW_PHYS reports links instead of following them.
int RemoveOne(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

// Gives the empty string when the path does not resolve, for example for a link whose destination
// is missing.
std::string Real(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

// Recurses through real folders only: lstat does not follow a link, so a link's destination is
// judged but never entered, which also rules out endless loops. The added slashes keep a sibling
// such as "/t/root2" from passing as part of "/t/root", while the root itself still passes.
bool LeadsOut(const std::string& dir, const std::string& root) {
  if (auto real = Real(dir); !real.empty() && !(real + "/").starts_with(root + "/")) return true;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  bool out = false;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (auto* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != ".." && LeadsOut(dir + "/" + name, root)) out = true;
    }
    ::closedir(d);
  }
  return out;
}

size_t Count(const std::string& dir) {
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
  char tmpl[] = "/tmp/untar-fuzz-XXXXXX";
  if (!::mkdtemp(tmpl)) std::abort();
  // The scratch path is resolved first because LeadsOut compares resolved paths with root as plain
  // text; a temporary folder reached through a link would otherwise make every entry look escaped.
  const std::string scratch = Real(tmpl), root = scratch + "/root", outside = scratch + "/outside";
  ::mkdir(root.c_str(), 0755);
  ::mkdir(outside.c_str(), 0755);
  std::ofstream(outside + "/secret") << "secret";

  auto body = httpclient::StringBody(std::string(reinterpret_cast<const char*>(data), size));
  // Failing is a normal result for arbitrary bytes, so only the state of the disk is judged.
  tarcache::UntarTo(*body, root).IgnoreError();

  std::stringstream secret;
  secret << std::ifstream(outside + "/secret").rdbuf();
  struct stat st {};
  // A hard link below the root has no destination for LeadsOut to resolve; it shows only as a link
  // count above 1.
  const bool intact = Count(scratch) == 2 && Count(outside) == 1 && secret.str() == "secret" &&
                      ::stat((outside + "/secret").c_str(), &st) == 0 && st.st_nlink == 1;
  const bool escaped = LeadsOut(root, root);
  ::nftw(scratch.c_str(), RemoveOne, 16, FTW_DEPTH | FTW_PHYS);
  // The trap comes after the cleanup, so a finding leaves no scratch folder behind.
  if (!intact || escaped) __builtin_trap();
  return 0;
}
