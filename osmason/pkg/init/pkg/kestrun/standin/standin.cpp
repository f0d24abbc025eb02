// Plays an isolation runtime daemon for the tests. Copied under the daemon's name into a
// test folder, it appends its arguments to "<name>.args" there and, unless "<name>.fail"
// (exit at once) or "<name>.slow" (never ready) exists there, writes its pid to
// "<name>.pid"; then it waits to be killed.
#include <unistd.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  std::string self = argv[0];
  std::string dir = self.substr(0, self.rfind('/'));
  std::string name = self.substr(self.rfind('/') + 1);
  std::string base = dir + "/" + name;
  if (FILE* f = std::fopen((base + ".args").c_str(), "a")) {
    for (int i = 1; i < argc; ++i) std::fprintf(f, i > 1 ? " %s" : "%s", argv[i]);
    std::fprintf(f, "\n");
    std::fclose(f);
  }
  if (access((base + ".fail").c_str(), F_OK) == 0) return 3;
  if (access((base + ".slow").c_str(), F_OK) != 0) {
    std::string tmp = base + ".pid.tmp";
    if (FILE* f = std::fopen(tmp.c_str(), "w")) {
      std::fprintf(f, "%d\n", static_cast<int>(getpid()));
      std::fclose(f);
      std::rename(tmp.c_str(), (base + ".pid").c_str());
    }
  }
  for (;;) pause();
}
