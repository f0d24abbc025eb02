/*
 * Looks the home directory up afresh on each call, with no cached result.
 */
#include "osmason/pkg/common/homedir/homedir.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "platform/env.h"

namespace norvak::osmason::common::homedir {

std::string Get() {
  if (std::string home = platform::Getenv("HOME"); !home.empty()) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no fixed limit; 16384 bytes serve then.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_dir) return "";
  // Copies the text, as pw_dir points into buf.
  return found->pw_dir;
}

}  // namespace norvak::osmason::common::homedir
