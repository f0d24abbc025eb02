/*
 * Checks the streams against a pseudo-terminal and against a plain file. The terminal test types
 * on the master side and reads the modes back through the slave, so it sees what the streams did
 * to the terminal itself. A base::Error tests true when it holds an error, so EXPECT_FALSE on a
 * call means that it succeeded.
 */
#include "cli/streams/streams.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace norvak::cli::streams {
namespace {

// A pseudo-terminal pair: the program's side is the terminal its streams see.
struct Pty {
  Pty() {
    winsize ws{24, 80, 0, 0};
    EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, &ws), 0);
  }
  ~Pty() {
    ::close(master);
    ::close(slave);
  }
  termios Mode() const {
    termios t{};
    ::tcgetattr(slave, &t);
    return t;
  }
  int master = -1, slave = -1;
};

TEST(StreamsTest, ATerminalGoesRawAndBack) {
  Pty pty;
  In in = NewIn(pty.slave);
  Out out = NewOut(pty.slave);
  ASSERT_TRUE(in.IsTerminal());
  EXPECT_FALSE(in.CheckTty(true, true));
  EXPECT_EQ(out.GetTtySize(), (std::pair<uint32_t, uint32_t>{24, 80}));

  const termios before = pty.Mode();
  ASSERT_FALSE(in.SetRawTerminal());
  ASSERT_FALSE(out.SetRawTerminal());
  termios raw = pty.Mode();
  EXPECT_EQ(raw.c_lflag & (ECHO | ICANON | ISIG), 0u);
  EXPECT_EQ(raw.c_oflag & ONLCR, 0u);
  // Raw input: a key arrives as typed, without a newline.
  ASSERT_EQ(::write(pty.master, "x", 1), 1);
  char c = 0;
  auto n = in.Read(&c, 1);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(c, 'x');

  // The output went raw second, so a mode saved at that point already has the input raw. Putting
  // that one back last would leave echo off.
  out.RestoreTerminal();
  in.RestoreTerminal();
  EXPECT_EQ(pty.Mode().c_lflag, before.c_lflag);
  EXPECT_EQ(pty.Mode().c_oflag, before.c_oflag);

  ::setenv("NORAW", "1", 1);
  // With NORAW set the call still reports success but leaves the mode alone.
  ASSERT_FALSE(in.SetRawTerminal());
  EXPECT_EQ(pty.Mode().c_lflag, before.c_lflag);
  ::unsetenv("NORAW");
}

TEST(StreamsTest, AFileIsNoTerminal) {
  char name[] = "/tmp/norvak-streams-XXXXXX";
  const int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  ::unlink(name);
  In in = NewIn(fd);
  // The duplicate gives each stream a descriptor of its own, so closing the input does not close
  // the output.
  Out out = NewOut(::dup(fd));
  EXPECT_FALSE(in.IsTerminal());
  EXPECT_FALSE(in.SetRawTerminal());  // nothing to change
  EXPECT_EQ(in.CheckTty(true, true).Message(),
            "the input device is not a TTY.  If you are using mintty, try prefixing the command with 'winpty'");
  EXPECT_FALSE(in.CheckTty(false, true));
  EXPECT_EQ(out.GetTtySize(), (std::pair<uint32_t, uint32_t>{0, 0}));
  ASSERT_FALSE(out.Write("hello"));
  ASSERT_FALSE(in.Close());
  ::close(out.FD());
}

}  // namespace
}  // namespace norvak::cli::streams
