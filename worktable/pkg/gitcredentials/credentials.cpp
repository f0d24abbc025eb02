#include "worktable/pkg/gitcredentials/credentials.h"

#include <unistd.h>

#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"
#include "common/pkg/logger/logger.h"
#include "worktable/pkg/system/git/git.h"

namespace norvak::worktable::gitcredentials {

namespace {

logger::ComponentLogger& log() {
  static logger::ComponentLogger l = logger::Component("gitcredentials");
  return l;
}

std::string hostOf(std::string_view address) {
  auto u = base::ParseURL(address);
  if (!u) return {};
  return base::ToLower(u->Host);
}

// Reads one line (without its "\n") into `line`; false at the end of the stream, or for a
// line longer than the limit.
class LineReader {
 public:
  explicit LineReader(base::PipeFile& f) : f_(f) {}
  bool Next(std::string& line) {
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line.size() <= kMaxRequestLine;
      }
      if (buf_.size() > kMaxRequestLine) return false;
      char chunk[8192];
      auto n = f_.Read(chunk, sizeof chunk);
      if (!n || *n == 0) return false;
      buf_.append(chunk, *n);
    }
  }

 private:
  base::PipeFile& f_;
  std::string buf_;
};

}  // namespace

request ParseRequest(std::string_view line) {
  request r;
  if (base::json::Unmarshal(line, r)) return request{};
  return r;
}

std::string CredentialHost(const urlparser::ParsedURL& url) {
  if (!url.IsHTTPURL()) return {};
  return hostOf(url.RepoURL);
}

base::Error CheckRequest(const request& r, std::string_view cloneHost) {
  if (r.Command != "fill" && r.Command != "approve" && r.Command != "reject") {
    return base::Error::New(base::Sprintf("credential operation %q refused", r.Command));
  }
  if (cloneHost.empty()) return base::Error::New("no credentials are asked for this clone");
  bool named = false;
  for (const auto& line : base::Split(r.Text, "\n")) {
    std::string_view l = base::TrimRight(line, "\r");
    if (l.empty()) continue;
    size_t eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(l.substr(0, eq));
    std::string host;
    if (key == "host") {
      host = base::ToLower(l.substr(eq + 1));
    } else if (key == "url") {
      host = hostOf(l.substr(eq + 1));
    } else {
      continue;
    }
    if (host != base::ToLower(cloneHost)) {
      return base::Error::New(base::Sprintf("credentials for host %q refused: the clone is from %q", host, cloneHost));
    }
    named = true;
  }
  if (!named) return base::Error::New("credential request names no host");
  return {};
}

AnswerFunc HostGitAnswer() {
  return [](const base::Context& ctx, const request& r) { return HostGitAnswer(git::CredentialProgram(ctx))(ctx, r); };
}

AnswerFunc HostGitAnswer(std::string gitProgram) {
  return [gitProgram = std::move(gitProgram)](const base::Context& ctx, const request& r) {
    base::Command cmd(ctx, gitProgram, {"credential", r.Command});
    std::string input = r.Text + "\r\n";
    std::string out;
    cmd.Stdout = base::Stdio::Capture(&out);
    cmd.Stderr = base::Stdio::Capture(&out);
    auto stdinPipe = cmd.StdinPipe();
    if (!stdinPipe) return stdinPipe.error().Message();
    // Git never asks the user here: a missing credential is an empty answer.
    cmd.Env = std::vector<std::string>{};
    for (char** e = environ; *e != nullptr; e++) cmd.Env->emplace_back(*e);
    cmd.Env->emplace_back("GIT_TERMINAL_PROMPT=0");
    if (base::Error err = cmd.Start()) return err.Message();
    (*stdinPipe)->Write(input).IgnoreError();  // a Git that stopped reading has its say below
    (*stdinPipe)->Close().IgnoreError();       // the end of the question
    cmd.Wait().IgnoreError();                  // its output is the answer either way
    return out;
  };
}

void ServeRequests(const base::Context& ctx, base::PipeFile& out, base::PipeFile& in, std::string_view cloneHost,
                   const AnswerFunc& answer, const std::function<void()>& ready) {
  LineReader lines(out);
  std::string line;
  bool more = lines.Next(line);  // the readiness line: its content does not matter
  ready();
  while (more && !ctx.IsDone()) {
    if (!lines.Next(line)) return;
    request r = ParseRequest(line);
    std::string reply;
    if (base::Error refused = CheckRequest(r, cloneHost)) {
      log().Warnf("credential request from the clone container refused: %v", refused);
    } else {
      reply = answer(ctx, r);
    }
    if (in.Write(reply + "\r\n")) return;
  }
}

}  // namespace norvak::worktable::gitcredentials
