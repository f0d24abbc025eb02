// elevate: the stand-in of the Windows shell's elevation prompt. It records how it was asked
// to start a program (in $NORVAK_STANDIN_RECORDS/elevate.jsonl), answers the prompt as
// NORVAK_ELEVATE_CONSENT says ("deny" refuses, anything else consents) and then becomes the
// program. A refusal or a failed start is reported on the report descriptor as the shell's
// numeric code; a started program closes it without a word.
//
//   elevate --report-fd N [--show N] -- PROGRAM [ARG...]
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "standins/launchrecord/launchrecord.h"

namespace {

void report(int fd, int code) {
  std::string s = std::to_string(code);
  [[maybe_unused]] ssize_t n = ::write(fd, s.data(), s.size());
}

int codeOfErrno(int e) {
  switch (e) {
    case EACCES: case EPERM: return 5;
    case ENOEXEC: return 11;
    case ENOMEM: return 8;
    default: return 2;
  }
}

}  // namespace

int main(int argc, char** argv) {
  int fd = -1;
  int i = 1;
  for (; i < argc; i++) {
    std::string_view a = argv[i];
    if (a == "--report-fd" && i + 1 < argc) {
      fd = std::atoi(argv[++i]);
    } else if (a == "--show" && i + 1 < argc) {
      ++i;
    } else if (a == "--") {
      ++i;
      break;
    } else {
      break;
    }
  }
  if (fd < 0 || i >= argc) {
    std::fprintf(stderr, "usage: %s --report-fd N [--show N] -- PROGRAM [ARG...]\n", argv[0]);
    return 2;
  }
  // A lost record shows in the test that reads it.
  norvak::standins::launchrecord::Record("elevate", argc, argv).IgnoreError();
  const char* consent = std::getenv("NORVAK_ELEVATE_CONSENT");
  if (consent != nullptr && std::string_view(consent) == "deny") {
    report(fd, 5);
    return 1;
  }
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ::execv(argv[i], argv + i);
  report(fd, codeOfErrno(errno));
  return 127;
}
