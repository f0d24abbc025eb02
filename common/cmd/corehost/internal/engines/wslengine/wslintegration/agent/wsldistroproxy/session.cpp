/*
 * Runs commands through one shell that stays alive, feeding them to its standard input and cutting
 * its standard output into results. RunCmd writes a command followed by an echo of a random
 * marker, then moves bytes from the pipe through pending_ into a markerReader until the marker
 * line gives the status. One mutex keeps commands from overlapping, while a separate task empties
 * standard error. When the place in the output is lost, the session closes for good, because a
 * later command could take the wrong bytes for its own.
 */
#include "common/cmd/corehost/internal/engines/wslengine/wslintegration/agent/wsldistroproxy/session.h"

#include <poll.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>

#include "base/format.h"
#include "base/strings.h"
#include "common/cmd/corehost/internal/engines/wslengine/wslintegration/agent/wsldistroproxy/errors.h"

namespace norvak::corehost::engines::wslengine::wslintegration::agent::wsldistroproxy {

// getrandom may be interrupted by a signal or give fewer bytes than asked, so the loop goes on
// from got until all 8 are there. Hex digits need no quoting in the shell line.
base::Result<std::string> genMarker() {
  unsigned char bytes[8];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Errno(errno);
    got += static_cast<size_t>(n);
  }
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// RES saves the status before echo runs and replaces it. For the command "false" and a marker M,
// the shell prints "M:exitcode=1". The closing line feed is what makes the shell act on the line.
std::string markerCommandLine(std::string_view command, std::string_view marker) {
  return base::Concat({"RES=''; ", command, " ; RES=$? ; echo  ", marker, ":exitcode=$RES\n"});
}

std::optional<base::Error> markerReader::Line(std::string_view line) {
  if (!base::Contains(line, marker_)) {
    output_.append(line);
    output_ += '\n';
    return std::nullopt;
  }
  std::vector<std::string> pieces = base::Split(line, marker_);
  const std::string& last = pieces.back();
  // ":exitcode=" then a decimal number; what follows the number is ignored.
  constexpr std::string_view kPrefix = ":exitcode=";
  int code = 0;
  bool parsed = false;
  if (base::HasPrefix(last, kPrefix)) {
    std::string_view digits = std::string_view(last).substr(kPrefix.size());
    // from_chars accepts a minus sign but no plus sign, so a leading plus is dropped first.
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
    parsed = ec == std::errc() && ptr != digits.data();
  }
  if (!parsed) {
    return errs().Errorf("parsing '%s' from '%s': no exit code", last, base::Sprintf("%v", pieces));
  }
  if (code != 0) {
    output_.clear();
    return errs().Errorf("non-zero exit code %d", code);
  }
  // Output without a final line feed shares its last line with the marker: "abcM:exitcode=0" with
  // marker M splits into "abc" and ":exitcode=0", and "abc" is kept with no line feed added.
  if (pieces.size() == 2) output_.append(pieces[0]);
  // An empty error inside the optional means finished with success, whereas nullopt means keep
  // reading.
  return base::Error();
}

namespace {

class distroSession final : public wslSession {
 public:
  distroSession(base::Context ctx, base::CancelFunc cancel) : ctx_(std::move(ctx)), cancel_(std::move(cancel)) {}

  // Close comes before the join, since cancelling ctx_ is what wakes the standard error task while
  // the shell still holds its pipe open.
  ~distroSession() override {
    Close();
    drain_.Join();
    if (shell_) {
      if (in_) in_->Close().IgnoreError();  // a shell left inside the distribution reads its end
      shell_->Wait().IgnoreError();         // killed: only its reaping is left
    }
  }

  base::Error start(const std::string& distro) {
    shell_ = newWslCommand(ctx_, {"-d", distro, "sh"});
    auto out = shell_->StdoutPipe();
    if (!out.ok()) return errs().Wrap(out.error(), "creating stdout");
    out_ = *out;
    auto in = shell_->StdinPipe();
    if (!in.ok()) return errs().Wrap(in.error(), "creating stdin");
    in_ = *in;
    auto err = shell_->StderrPipe();
    if (!err.ok()) return errs().Wrap(err.error(), "creating stderr");
    err_ = *err;
    if (auto e = shell_->Start()) return errs().Wrap(e, "starting shell");
    // Standard error is not part of any result, but must never fill up and stall the shell.
    drain_ = base::Task("wsl session stderr", [this] { discard(err_->fd()); });
    return {};
  }

  void Close() override {
    closed_ = true;
    cancel_();
  }

  bool Closed() const override { return closed_ || ctx_.IsDone(); }

  base::Partial<std::string> RunCmd(const base::Context& ctx, std::string_view command) override {
    std::lock_guard lock(m_);
    // Tested under the lock, since the command that held it before may have closed the session.
    if (Closed()) return {"", sessionEnded()};
    auto marker = genMarker();
    if (!marker.ok()) return {"", errs().Wrap(errs().Wrap(marker.error(), "generating random bytes"), "ensuring distro")};
    if (auto err = in_->Write(markerCommandLine(command, *marker))) {
      Close();
      return {"", errs().Wrap(err, "sending to distro")};
    }
    markerReader reader(*marker);
    while (true) {
      size_t nl = pending_.find('\n');
      // Measures a whole line and an unfinished one alike, so pending_ cannot grow without end
      // while no line feed comes: 65536 bytes pass, 65537 end the session.
      if ((nl == std::string::npos ? pending_.size() : nl) > kMaxLineLength) {
        // The rest of the command's output can no longer be told apart from the next's.
        Close();
        return {"", errs().New("reading from distro: token too long")};
      }
      if (nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        if (auto done = reader.Line(line)) {
          // A non-zero status leaves the session open: the marker line is already out of pending_,
          // so the next command starts at its own output.
          if (*done) return {"", *done};
          return {reader.output(), {}};
        }
        continue;
      }
      if (auto err = readMore(ctx)) return {"", err};
    }
  }

 private:
  // Waits for output; on the caller's end the session is given up, since the command keeps
  // running in the shell and its output and marker would become the next command's.
  base::Error readMore(const base::Context& ctx) {
    pollfd fds[3] = {{out_->fd(), POLLIN, 0}, {ctx.DoneFd(), POLLIN, 0}, {ctx_.DoneFd(), POLLIN, 0}};
    while (true) {
      if (ctx.IsDone()) {
        Close();
        return ctx.Err();
      }
      if (ctx_.IsDone()) {
        Log().Warn("wsl distro session was cancelled, stop reading");
        return sessionEnded();
      }
      int n = poll(fds, 3, -1);
      if (n < 0 && errno != EINTR) {
        Close();
        return errs().Wrap(base::Errno(errno), "reading from distro");
      }
      // Any event counts, not just POLLIN, so that a hang-up also reaches Read, where the pipe's
      // end shows as zero bytes.
      if (n > 0 && fds[0].revents != 0) break;
    }
    char buf[16384];
    auto got = out_->Read(buf, sizeof buf);
    if (!got.ok()) {
      Close();
      return errs().Wrap(got.error(), "reading from distro");
    }
    if (*got == 0) {
      Close();
      return errs().New("the distro's shell has ended before the command's end marker");
    }
    pending_.append(buf, *got);
    return {};
  }

  base::Error sessionEnded() const {
    base::Error err = ctx_.Err();
    return err ? err : errs().New("the distro's shell session is closed");
  }

  void discard(int fd) const {
    pollfd fds[2] = {{fd, POLLIN, 0}, {ctx_.DoneFd(), POLLIN, 0}};
    char buf[4096];
    while (!ctx_.IsDone()) {
      if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[0].revents == 0) continue;
      ssize_t n = read(fd, buf, sizeof buf);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
    }
  }

  base::Context ctx_;
  base::CancelFunc cancel_;
  std::atomic<bool> closed_{false};
  std::mutex m_;
  std::unique_ptr<windows::wsl::wslexec::wslCommand> shell_;
  std::shared_ptr<base::PipeFile> out_, in_, err_;
  std::string pending_;
  base::Task drain_;
};

}  // namespace

base::Result<std::shared_ptr<wslSession>> newWslDistroSession(const base::Context& parent, const std::string& distro) {
  // The derived context lets Close end this session without touching parent, while the end of
  // parent still ends the session.
  auto [ctx, cancel] = base::WithCancel(parent);
  auto s = std::make_shared<distroSession>(ctx, cancel);
  if (auto err = s->start(distro)) {
    s->Close();
    return err;
  }
  return std::shared_ptr<wslSession>(std::move(s));
}

}  // namespace norvak::corehost::engines::wslengine::wslintegration::agent::wsldistroproxy
