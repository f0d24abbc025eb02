// What emushim adds to every start of an x86-64 program: the same static program started
// directly (the floor) and through emushim as binfmt_misc starts it, each to its exit.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "bench/bench_stats.h"

extern char** environ;

namespace {

void StartAndWait(benchmark::State& state, const char* path, char* const argv[]) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawn(&pid, path, &actions, nullptr, argv, environ) != 0) {
      state.SkipWithError("cannot start the program");
      break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("the program failed");
      break;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
}

void BM_StaticProgramDirectly(benchmark::State& state) {
  char* argv[] = {const_cast<char*>("greetprobe"), nullptr};
  StartAndWait(state, GREETPROBE_PATH, argv);
}
BENCHMARK(BM_StaticProgramDirectly)->Apply(norvak::bench::MinMedianMax<7>)->UseRealTime();

void BM_StaticProgramThroughEmushim(benchmark::State& state) {
  char* argv[] = {const_cast<char*>("/usr/bin/emushim"), const_cast<char*>(GREETPROBE_PATH),
                  const_cast<char*>("greetprobe"), nullptr};
  StartAndWait(state, EMUSHIM_PATH, argv);
}
BENCHMARK(BM_StaticProgramThroughEmushim)->Apply(norvak::bench::MinMedianMax<7>)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
