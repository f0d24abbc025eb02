/* Linked into a test build of emushim in place of execve: instead of becoming the program it
   prints what the program would have been started with, the process name and the processors
   it may use. EMUSHIM_PROBE_TIME, when set, stands for the clock. */
#define _GNU_SOURCE
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

int __wrap_execve(const char* path, char* const argv[], char* const envp[]) {
  char name[17] = {0};
  prctl(PR_GET_NAME, name, 0, 0, 0);
  printf("name=%s\npath=%s\n", name, path);
  for (size_t i = 0; argv[i] != NULL; i++) printf("arg=%s\n", argv[i]);
  for (size_t i = 0; envp[i] != NULL; i++) printf("env=%s\n", envp[i]);
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    printf("cpus=%d\n", CPU_COUNT(&set));
    for (int i = 0; i < CPU_SETSIZE; i++) {
      if (CPU_ISSET(i, &set)) {
        printf("cpu=%d\n", i);
        break;
      }
    }
  }
  fflush(stdout);
  _exit(0);
}

time_t __real_time(time_t* t);
time_t __wrap_time(time_t* t) {
  const char* fixed = getenv("EMUSHIM_PROBE_TIME");
  if (fixed == NULL) return __real_time(t);
  time_t v = (time_t)strtoll(fixed, NULL, 10);
  if (t != NULL) *t = v;
  return v;
}
