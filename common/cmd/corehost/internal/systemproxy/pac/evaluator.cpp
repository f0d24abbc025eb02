// The evaluator child: the script engine lives only here, and only this child loads it.
#include <pacparser.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "base/dynlib.h"
#include "common/cmd/corehost/internal/systemproxy/pac/pac.h"

namespace norvak::corehost::systemproxy::pac {
namespace {

// A script that builds ever larger strings takes gigabytes within seconds; the engine reports
// running out of memory once it meets this bound. The address sanitiser reserves terabytes of
// address space up front, so its builds go without.
constexpr rlim_t kAddressSpaceLimit = rlim_t{1} << 30;

void limitMemory() {
#if !defined(__SANITIZE_ADDRESS__)
  struct rlimit r {kAddressSpaceLimit, kAddressSpaceLimit};
  ::setrlimit(RLIMIT_AS, &r);
#endif
}

int printError(const char* fmt, va_list args) { return std::vfprintf(stderr, fmt, args); }

bool writeAll(int fd, const std::string& s) {
  size_t at = 0;
  while (at < s.size()) {
    ssize_t n = ::write(fd, s.data() + at, s.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// The engine's library is loaded by the child that runs a script: linked, the program that
// starts the child mapped and relocated it at each of its own starts too.
struct engine {
  decltype(&::pacparser_set_error_printer) setErrorPrinter = nullptr;
  decltype(&::pacparser_init) init = nullptr;
  decltype(&::pacparser_parse_pac_string) parsePACString = nullptr;
  decltype(&::pacparser_find_proxy) findProxy = nullptr;
};

// Prints why the engine cannot be had and leaves the fields empty.
engine loadEngine() {
  engine e;
  auto lib = base::DynamicLibrary::Open("libpacparser.so.1");
  if (!lib.ok()) {
    std::fprintf(stderr, "%s\n", lib.error().Message().c_str());
    return e;
  }
  for (const base::Error& err :
       {lib->Find(e.setErrorPrinter, "pacparser_set_error_printer"), lib->Find(e.init, "pacparser_init"),
        lib->Find(e.parsePACString, "pacparser_parse_pac_string"), lib->Find(e.findProxy, "pacparser_find_proxy")}) {
    if (err) {
      std::fprintf(stderr, "%s\n", err.Message().c_str());
      return engine{};
    }
  }
  return e;
}

}  // namespace

int RunEvaluator() {
  limitMemory();
  std::string in;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return 2;
    if (n == 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  auto req = parseEvaluatorInput(in);
  if (!req.ok()) {
    std::fprintf(stderr, "%s\n", req.error().Message().c_str());
    return 2;
  }
  const engine pac = loadEngine();
  if (pac.init == nullptr) return 3;
  pac.setErrorPrinter(printError);
  if (!pac.init()) return 3;
  if (!pac.parsePACString(req->script.c_str())) {
    std::fflush(stderr);
    ::_exit(4);
  }
  const char* answer = pac.findProxy(req->target.c_str(), req->host.c_str());
  if (answer == nullptr) {
    std::fflush(stderr);
    ::_exit(5);
  }
  bool ok = writeAll(1, answer);
  std::fflush(stderr);
  // The engine's memory goes with the process: its own teardown is what leaks and asserts.
  ::_exit(ok ? 0 : 6);
}

}  // namespace norvak::corehost::systemproxy::pac
