/*
 * Asks for a key's passphrase on one descriptor and reads the answer from another. The retriever
 * first checks the attempt number, then calls ReadSecret once, or twice for a new key, and
 * compares the two answers. ReadSecret switches echo off, writes the prompt, reads a line and
 * restores the terminal, in that order, so nothing typed after the prompt shows.
 */
#include "registry/trust/prompt.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.h"

namespace norvak::registry::trust {
namespace {

constexpr int kMaxAttempts = 3;

void Write(int fd, std::string_view text) {
  // write may take only part of the text; the loop sends the rest and gives up on an error.
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// One line without its end; none when the input ended first.
std::optional<std::string> ReadLine(int fd) {
  std::string line;
  for (;;) {
    char c;
    // One byte at a time, so nothing after the line end is taken from the input; the repeated
    // passphrase may already be waiting there.
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return line.empty() ? std::nullopt : std::optional(line);
    if (c == '\n') break;
    line.push_back(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Echo is off from before the prompt until the passphrase is read; the terminal's mode comes
// back afterwards.
std::optional<std::string> ReadSecret(int in_fd, int out_fd, std::string_view prompt) {
  termios saved{};
  const bool tty = ::isatty(in_fd) && ::tcgetattr(in_fd, &saved) == 0;
  if (tty) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // With echo off the Enter key would leave the cursor on the prompt's line; ECHONL still shows
    // the newline.
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(in_fd, TCSANOW, &quiet);
  }
  Write(out_fd, prompt);
  std::optional<std::string> line = ReadLine(in_fd);
  if (tty) {
    ::tcsetattr(in_fd, TCSANOW, &saved);
  } else {
    // Without a terminal nothing echoes the line end, so it is written here.
    Write(out_fd, "\n");
  }
  return line;
}

}  // namespace

PassphraseRetriever PromptRetriever(int in_fd, int out_fd) {
  return [in_fd, out_fd](const std::string& key_name, const std::string& alias, bool create_new,
                         int attempts) -> base::Result<Passphrase> {
    // Attempts 1 to 3 prompt; the fourth fails before anything is written.
    if (attempts > kMaxAttempts) {
      return base::Error::New("too many attempts to enter the passphrase for the " + alias + " key");
    }
    // "0123456789abcdef" is shown as "0123456"; a shorter name is shown whole.
    const std::string id = key_name.substr(0, 7);
    const std::string kind = create_new ? "new " + alias : alias;
    std::optional<std::string> first =
        ReadSecret(in_fd, out_fd, base::Sprintf("Enter passphrase for %s key with ID %s: ", kind, id));
    if (!first) return base::Error::New("the passphrase prompt for the " + alias + " key was closed");
    if (!create_new) return Passphrase{*first, false};
    std::optional<std::string> second =
        ReadSecret(in_fd, out_fd, base::Sprintf("Repeat passphrase for %s key with ID %s: ", kind, id));
    if (!second) return base::Error::New("the passphrase prompt for the " + alias + " key was closed");
    if (*first != *second) {
      Write(out_fd, "Passphrases do not match. Please retry.\n");
      return base::Error::New("the passphrases entered for the " + alias + " key do not match");
    }
    return Passphrase{*first, false};
  };
}

}  // namespace norvak::registry::trust
