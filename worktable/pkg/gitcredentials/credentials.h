// The credential relay of a clone container: Git in the container asks its credential helper,
// whose questions come out of the container one JSON line at a time and are answered by the
// host's own Git credential store. The secrets pass only through the relay's pipes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/describe.h"
#include "base/error.h"
#include "base/process.h"
#include "base/result.h"
#include "worktable/pkg/urlparser/urlparser.h"

namespace norvak::worktable::gitcredentials {

// The relay program inside the clone container, with its modes.
inline constexpr std::string_view kRelayProgram = "/bin/git-credential-norvak-server";
// The longest question line the container may send.
inline constexpr size_t kMaxRequestLine = 65536;

// One question: the operation for the host's `git credential` and its "key=value" lines.
struct request {
  std::string Command;
  std::string Text;
};
BOOST_DESCRIBE_STRUCT(request, (), (Command, Text))

// A decoded question line; a line that does not decode gives an empty request.
request ParseRequest(std::string_view line);

// Whether the host may answer: the container chooses the operation and the text, so only
// "fill", "approve" and "reject" pass, each only for the host being cloned from (its "host"
// and "url" lines, the port included, without regard to case).
[[nodiscard]] base::Error CheckRequest(const request& r, std::string_view cloneHost);

// The host (and port) an HTTP clone address asks credentials for; empty for other addresses.
std::string CredentialHost(const urlparser::ParsedURL& url);

// Runs the host's Git: "credential <op>" with the text and "\r\n" as its input. Returns what
// it printed on both streams, also when it failed.
using AnswerFunc = std::function<std::string(const base::Context& ctx, const request& r)>;
AnswerFunc HostGitAnswer(std::string gitProgram);
// The same with the host's Git chosen afresh for every question (package git).
AnswerFunc HostGitAnswer();

// Answers the questions read from `out` (after its first line, the readiness line) on `in`,
// one at a time: each answer ends with "\r\n"; a refused question gets an empty one. Returns
// when `out` ends, a line is too long, or the context ends. `ready` runs once the readiness
// line has been read (or the stream ended first).
void ServeRequests(const base::Context& ctx, base::PipeFile& out, base::PipeFile& in, std::string_view cloneHost,
                   const AnswerFunc& answer, const std::function<void()>& ready);

}  // namespace norvak::worktable::gitcredentials
