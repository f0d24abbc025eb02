/*
 * Reaches SSH agents in two ways. For the host's agent it opens a pipe or socket, sends one binary
 * request and reads a length-prefixed answer, of which it needs just the key count. For the agent
 * inside WSL it runs ssh-add through shellout and splits the printed lines.
 */
#include "worktable/pkg/ssh/ssh.h"

#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/format.h"
#include "base/strings.h"
#include "platform/conn.h"
#include "platform/pipe.h"
#include "common/pkg/logger/logger.h"
#include "worktable/pkg/shellout/shellout.h"
#include "worktable/pkg/wsl/wsl.h"

namespace norvak::worktable::ssh {

namespace {

logger::ComponentLogger& log() {
  static logger::ComponentLogger l = logger::Component("ssh");
  return l;
}

// Message types of the SSH agent protocol: the request for the key list and the answer to it.
constexpr uint8_t kRequestIdentities = 11;
constexpr uint8_t kIdentitiesAnswer = 12;
// An agent's answer is its list of public keys: a few KiB for any real agent.
constexpr uint32_t kMaxAnswer = 256 * 1024;

bool isPipePath(std::string_view p) {
  return base::HasPrefix(p, "npipe:") || base::HasPrefix(p, "\\\\") || base::HasPrefix(p, "//./pipe/");
}

// A read may return fewer bytes than asked for, so this loops until n have arrived; a read of zero
// means the peer closed early.
base::Error readFull(netconn::FdConn& c, uint8_t* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto r = c.Read(buf + got, n - got);
    if (!r) return r.error();
    if (*r == 0) return base::Error::New("the agent closed the connection");
    got += *r;
  }
  return {};
}

// Big-endian, as the protocol sends its numbers: 0, 0, 1, 2 gives 258. Each byte is widened before
// the shift so that the top one cannot overflow an int.
uint32_t be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

}  // namespace

base::Result<std::unique_ptr<netconn::FdConn>> GetSSHConnection(const base::Context& ctx) {
  const char* env = std::getenv("SSH_AUTH_SOCK");
  // An empty variable counts as unset.
  std::string path = env && *env ? env : kDefaultAgentPipe;
  auto [dialCtx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(1));
  if (isPipePath(path)) return platform::DialPipe(dialCtx, path);
  return platform::DialUnix(dialCtx, path);
}

base::Result<bool> HostAgentContainsKey(const base::Context& ctx) {
  auto conn = GetSSHConnection(ctx);
  if (!conn) return conn.error();
  // A length of 1 in four bytes, then the message type as the whole body.
  const uint8_t ask[] = {0, 0, 0, 1, kRequestIdentities};
  if (auto w = (*conn)->Write(ask, sizeof ask); !w) return w.error();
  uint8_t head[4];
  if (base::Error err = readFull(**conn, head, sizeof head)) return err;
  uint32_t len = be32(head);
  // The smallest valid answer is 5 bytes, a type and a four-byte count. The upper bound is checked
  // before the length is used to allocate.
  if (len < 5 || len > kMaxAnswer) return base::Error::New(base::Sprintf("agent answer of %d bytes", len));
  std::string body(len, '\0');
  auto* b = reinterpret_cast<uint8_t*>(body.data());
  if (base::Error err = readFull(**conn, b, len)) return err;
  if (b[0] != kIdentitiesAnswer) return base::Error::New(base::Sprintf("agent answered with message %d", b[0]));
  // The count follows the type byte: a body starting 12, 0, 0, 0, 2 means two keys.
  return be32(b + 1) > 0;
}

base::Result<std::vector<std::string>> ListWSLSSHKeys(const base::Context& ctx) {
  auto shell = wsl::GetDefaultDistroShell(ctx);
  if (!shell) return shell.error();
  auto out = shellout::ExecWithContextInDir(ctx, "", "wsl", {*shell, "--login", "-c", "ssh-add -l"});
  if (!out) {
    log().Warnf("unable to list SSH keys in WSL: %s", out.error());
    return out.error();
  }
  std::string_view text = *out;
  // Without this the last line feed would add an empty entry to the list.
  if (base::HasSuffix(text, "\n")) text.remove_suffix(1);
  return base::Split(text, "\n");
}

}  // namespace norvak::worktable::ssh
