/* Stands in front of both x86-64 emulators of an Arm VM: binfmt_misc starts it for every x86-64
   program, it picks the emulator, applies what some programs need under Rosetta, writes the
   choice into its process name and executes the program again, where the dispatcher reads it.
   Arguments as binfmt_misc passes them with the preserve flag: our own path, the program's full
   path, then the program's own argument list. */
#define _GNU_SOURCE
#include <sched.h>
#include <stdbool.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

/* 15 characters each: the kernel's process name holds 16 bytes with the terminating zero. */
static const char kQemuMarker[] = "$$use_qemu$$$$$";
static const char kRosettaMarker[] = "$$use_rosetta$$";

static bool isOne(const char* name) {
  const char* v = getenv(name);
  return v != NULL && strcmp(v, "1") == 0;
}

/* Without /proc, Rosetta cannot find the program it runs. */
bool mustUseQemu(void) {
  struct stat st;
  return isOne("EXPERIMENTAL_NORVAK_DESKTOP_FORCE_QEMU") || lstat("/proc/self/exe", &st) != 0;
}

/* Node.js's optimising compiler and io_uring misbehave under Rosetta. */
char** disableNodeJsJIT(char** argv) {
  size_t n = 0;
  for (; argv[n] != NULL; n++) {
    if (strcmp(argv[n], "--no-opt") == 0) return argv;
  }
  if (n == 0) return argv;
  char** out = calloc(n + 4, sizeof *out);
  if (out == NULL) abort();
  out[0] = argv[0];
  out[1] = "--no-opt";
  out[2] = "-r";
  out[3] = "/proc/.reset";
  for (size_t i = 1; i < n; i++) out[i + 3] = argv[i];
  return out;
}

void disableIOUring(void) {
  if (setenv("UV_USE_IO_URING", "0", 1) != 0) abort();
}

/* The time alone would put every program started in the same second on the same processor;
   the process id spreads them. */
unsigned singleCoreSeed(time_t now, pid_t pid) {
  return (unsigned)now ^ ((unsigned)pid * 2654435761u);
}

void useSingleCore(void) {
  if (isOne("EXPERIMENTAL_NORVAK_DESKTOP_DONT_USE_SINGLE_CORE")) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int i = 0; i < 1024; i++) CPU_SET(i, &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) abort();
  if (sched_getaffinity(0, sizeof set, &set) != 0) abort();
  srand(singleCoreSeed(time(NULL), getpid()));
  int n = CPU_COUNT(&set);
  int want = n > 0 ? rand() % n + 1 : 0;
  int chosen = 0;
  for (int i = 0, seen = 0; i < 1024; i++) {
    if (CPU_ISSET(i, &set) && ++seen == want) {
      chosen = i;
      break;
    }
  }
  CPU_ZERO(&set);
  CPU_SET(chosen, &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) abort();
}

static bool isNode(const char* program) {
  const char* slash = strrchr(program, '/');
  const char* name = slash != NULL ? slash + 1 : program;
  return strcmp(name, "node") == 0 || strcmp(name, "nodejs") == 0;
}

int main(int argc, char** argv) {
  if (argc < 2) return 255;
  char** args = argv + 2;
  const char* marker = kQemuMarker;
  if (!mustUseQemu()) {
    bool singleCore = strstr(argv[0], "single-core") != NULL;
    if (isNode(argv[1])) {
      args = disableNodeJsJIT(args);
      disableIOUring();
    }
    if (singleCore) useSingleCore();
    marker = kRosettaMarker;
  }
  if (prctl(PR_SET_NAME, marker, 0, 0, 0) != 0) abort();
  execve(argv[1], args, environ);
  return 255;
}
