/* The smallest x86-64 program init can ask an emulator to run: it prints the greeting and
   exits. Static and without the C library's start-up, so that it depends on nothing the
   emulator's guest might lack. */
#include <stddef.h>

#include "osmason/pkg/init/pkg/binfmt/greeting.h"

enum { kSysWrite = 1, kSysMmap = 9, kSysExit = 60 };
enum { kProtRW = 0x1 | 0x2, kMapPrivateAnon = 0x02 | 0x20 };

static long sys3(long n, long a, long b, long c) {
  long r;
  __asm__ volatile("syscall" : "=a"(r) : "a"(n), "D"(a), "S"(b), "d"(c) : "rcx", "r11", "memory");
  return r;
}

static long sys6(long n, long a, long b, long c, long d, long e, long f) {
  long r;
  register long r10 __asm__("r10") = d;
  register long r8 __asm__("r8") = e;
  register long r9 __asm__("r9") = f;
  __asm__ volatile("syscall" : "=a"(r) : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                   : "rcx", "r11", "memory");
  return r;
}

/* The run time's heap: the largest private reservation up to 1 GiB that the emulator grants,
   halving after each refusal. An emulator that cannot map memory fails here, visibly. */
static void reserveHeap(void) {
  for (unsigned long size = 1UL << 30; size > 0; size >>= 1) {
    long r = sys6(kSysMmap, 0, (long)size, kProtRW, kMapPrivateAnon, -1, 0);
    if (r >= 0 || r < -4095) return;
  }
}

__attribute__((noreturn, used)) void startProbe(void) {
  static const char greeting[] = NORVAK_GREETING "\n";
  reserveHeap();
  /* One byte per write, results ignored: a closed output must not change the exit status. */
  for (size_t i = 0; i + 1 < sizeof greeting; i++) (void)sys3(kSysWrite, 1, (long)&greeting[i], 1);
  for (;;) (void)sys3(kSysExit, 0, 0, 0);
}

__asm__(".globl _start\n_start:\n  xor %rbp, %rbp\n  and $-16, %rsp\n  call startProbe\n");
