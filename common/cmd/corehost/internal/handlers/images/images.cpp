/*
 * Finds the digest a registry holds for an image name and tag. A request is checked and expanded
 * to a full reference, then put to the command-line image tools; if they give no digest for
 * whatever reason, the registry credentials are fetched and the engine is asked to inspect the
 * distribution instead. Both attempts run under one shared time limit.
 */
#include "common/cmd/corehost/internal/handlers/images/images.h"

#include "base/format.h"
#include "base/process.h"
#include "base/strings.h"
#include "common/cmd/corehost/internal/handlers/access.h"
#include "common/cmd/corehost/internal/handlers/answer.h"
#include "common/pkg/norvak/norvak.h"
#include "engineclient/reference/reference.h"

namespace norvak::corehost::handlers::images {
namespace {

// This is the budget for the whole lookup, so time the image tools use up is no longer there for
// the engine.
constexpr base::Duration kDigestTimeout = std::chrono::seconds(30);
// The longest output line the image tools' answer is read with.
constexpr size_t kMaxLine = 64 * 1024;

// A content digest of a known algorithm: the algorithm, ":" and its hex encoding.
bool isDigest(std::string_view s) {
  // The lengths count hex digits without the prefix: a sha256 digest is 7 + 64 = 71 characters
  // long.
  for (auto [algorithm, length] : {std::pair{"sha256:", 64}, {"sha384:", 96}, {"sha512:", 128}}) {
    std::string_view a(algorithm);
    if (!s.starts_with(a) || s.size() != a.size() + static_cast<size_t>(length)) continue;
    // Upper-case hex digits do not count as a digest here.
    return s.substr(a.size()).find_first_not_of("0123456789abcdef") == std::string_view::npos;
  }
  return false;
}

}  // namespace

// Walks the output as views into the caller's buffer and copies just the digest it returns. The
// scan stops at the first match, so an overlong line is an error only if it comes before that
// match.
base::Result<std::string> DigestFromOutput(std::string_view output) {
  while (!output.empty()) {
    size_t nl = output.find('\n');
    // Without a further newline, nl is npos and the line is all that remains, so a last line with
    // no line end is still read.
    std::string_view line = output.substr(0, nl);
    if (line.size() > kMaxLine) return base::Error::New("error reading command output: bufio.Scanner: token too long");
    // Seven is the length of "Digest:". Trimming also removes a carriage return:
    // "Digest:\tsha256:3 \r" gives "sha256:3".
    if (line.starts_with("Digest:")) return std::string(base::TrimSpace(line.substr(7)));
    if (nl == std::string_view::npos) break;
    output.remove_prefix(nl + 1);
  }
  return base::Error::New("digest not found in output");
}

// An empty newClient selects the client of the current engine. The factory is called per fallback,
// not here.
Handler::Handler(std::shared_ptr<RegistryAuth> auth, ClientFactory newClient)
    : auth(std::move(auth)),
      newClient(newClient ? std::move(newClient) : ClientFactory(engineapi::NewClientWithCurrentEngine)) {}

std::vector<ipc::Route> Handler::Routes() {
  return {{ipc::Method::GET, "/images/repo-digest",
           [this](ipc::Session& s) {
             // The callback lets the lookup mark a caller's mistake as a bad request, while its
             // other errors go through Answer as ordinary failures.
             return Answer(s, GetImageDigestFromRepo(s.RequestContext(), s.QueryParam("image"),
                                                     [&s](base::Error e) { return s.BadRequest(e); }));
           },
           {AllowAny}}};
}

base::Result<std::string> Handler::GetImageDigestFromRepo(const base::Context& ctx, const std::string& image,
                                                          const std::function<base::Error(base::Error)>& badRequest) {
  auto ref = engineclient::reference::ParseNormalizedNamed(image);
  if (!ref.ok()) return badRequest(base::Errorf("invalid image reference %s; want image[:tag]", image));
  // A bare digest gets past the parser, because sha256:<hex> also reads as a name with a tag, so
  // it has to be recognised by its form.
  if (isDigest(image) || !ref->Digest.empty()) return badRequest(base::Errorf("image must be image[:tag]; got %s", image));
  // A missing tag becomes latest: "alpine" turns into "norvak.io/library/alpine:latest".
  const std::string full = engineclient::reference::TagNameOnly(*ref).String();
  auto [limited, cancel] = base::WithTimeout(ctx, kDigestTimeout);
  // Cancels the timed context on every return path, so no early return leaves its timer running.
  struct release {
    base::CancelFunc f;
    ~release() { f(); }
  } released{cancel};

  // The tools' error is dropped on purpose of the flow: a missing command, a failed run and output
  // without a digest all lead to the engine.
  if (auto digest = getImageDigestUsingMillctl(limited, full); digest.ok()) return digest;

  auto encoded = auth->GetRegistryAuth(limited, ref->Domain);
  if (!encoded.ok()) return base::Errorf("failed to get registry auth for %s: %v", ref->Domain, encoded.error());
  auto client = newClient();
  if (!client.ok()) return client.error();
  auto inspect = (*client)->DistributionInspect(limited, full, *encoded);
  if (!inspect.ok()) {
    return base::Errorf("failed to get digest for image \"%s\" from registry %s: %w", full, ref->Domain,
                        inspect.error());
  }
  return inspect->Descriptor.Digest;
}

base::Result<std::string> Handler::getImageDigestUsingMillctl(const base::Context& ctx, const std::string& reference) {
  std::string out, errOut;
  base::Command cmd(ctx, "norvak", {"--context", "desktop-linux", "millctl", "imagetools", "inspect", reference});
  cmd.Stdout = base::Stdio::Capture(&out);
  cmd.Stderr = base::Stdio::Capture(&errOut);
  // The error text is what the command wrote to stderr.
  if (cmd.Run()) return base::Errorf("failed to run command: %s", errOut);
  return DigestFromOutput(out);
}

}  // namespace norvak::corehost::handlers::images
