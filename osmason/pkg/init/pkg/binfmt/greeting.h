/* What greetprobe prints and init looks for when it checks the fast x86-64 emulator: 13
   printable characters, shared by the C program and init so that the two cannot drift. */
#ifndef NORVAK_OSMASON_INIT_BINFMT_GREETING_H
#define NORVAK_OSMASON_INIT_BINFMT_GREETING_H

#define NORVAK_GREETING "Hello, World!"

#endif
