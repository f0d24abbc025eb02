/*
 * Makes a cluster's images present in an engine by walking a fixed table of expected and mirror
 * references. For an expected name the engine lacks, PullKubernetes pulls the mirror reference,
 * tags it with the expected name and removes the mirror tag; the binaries image comes last and
 * keeps its mirror name. The response body of a pull goes through PullProgress, because a pull
 * that was accepted can still report its failure inside the stream. The first error ends the run
 * but undoes nothing, so a later run finds the finished images by inspection and pulls the rest.
 */
#include "common/pkg/kubernetes/images/images.h"

#include "base/format.h"
#include "base/json_any.h"
#include "base/strings.h"
#include "common/pkg/errordef/errordef.h"
#include "common/pkg/logger/logger.h"
#include "engineclient/reference/reference.h"

namespace norvak::kubernetes::images {

namespace {

// Built at the first call and shared afterwards, so no logger is needed during static
// initialization.
const logger::ComponentLogger& Log() {
  static const logger::ComponentLogger l = logger::Component("kubernetes");
  return l;
}

const errordef::Helper& Errs() {
  static const errordef::Helper h = errordef::NewHelper("kubernetes", base::Error());
  return h;
}

// The registry kubeadm takes its images from by default.
constexpr const char* kUpstreamRegistry = "registry.k8s.io";
// 1 << 20 is 1048576 bytes. It bounds one line of the stream, not the stream as a whole.
constexpr size_t kMaxMessage = 1 << 20;

// A member's text; empty when it is missing or not a text.
std::string member(const base::json::Any& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// A request that fails is sent once more with the same authentication, and the second error is the
// one returned. An error found later, while the stream is read, is not retried.
base::Error pullImage(const base::Context& ctx, ImageClient& client, const std::optional<std::string>& credential,
                      const std::string& ref) {
  const std::string auth = credential ? base::Base64URLEncode(*credential) : "";
  auto body = client.ImagePull(ctx, ref, auth);
  if (!body.ok()) {
    Log().Infof("retrying to pull image %q - %v", ref, body.error());
    body = client.ImagePull(ctx, ref, auth);
    if (!body.ok()) {
      Log().Errorf("retrying to pull image %v", body.error());
      return body.error();
    }
  }
  // Closes the body on every way out below, early error returns included. It is set up after the
  // retry, so it holds the body that is really read.
  struct Closer {
    httpclient::Body b;
    ~Closer() { b->Close().IgnoreError(); }
  } closer{*body};
  PullProgress progress;
  char buf[32 * 1024];
  for (;;) {
    auto n = (*body)->Read(buf, sizeof buf);
    if (!n.ok()) {
      if (base::Is(n.error(), base::ErrEOF)) break;
      return n.error();
    }
    // A read of zero bytes ends the stream just as ErrEOF does; without this the loop could spin.
    if (*n == 0) break;
    if (auto err = progress.Feed(std::string_view(buf, *n))) return err;
  }
  // The last message may lack a newline and still sit in the buffer, so an error in it shows up
  // only here.
  return progress.Finish();
}

// Compares the normalized forms, so two spellings of one reference count as equal. If either does
// not parse, the plain texts are compared.
bool sameImageName(const std::string& a, const std::string& b) {
  auto na = engineclient::reference::ParseNormalizedNamed(a), nb = engineclient::reference::ParseNormalizedNamed(b);
  return na.ok() && nb.ok() ? na->String() == nb->String() : a == b;
}

}  // namespace

// The row order is the pull order, and the tests rely on etcd being third. With "m" as the
// repository, its mirror is "m/desktop-kubernetes-etcd:3.5.16-0". With "norvak", the first two
// rows have the same text on both sides.
std::vector<std::pair<std::string, std::string>> ImageTable(const std::string& r) {
  const std::string up = kUpstreamRegistry;
  return {
      {"norvak/desktop-storage-provisioner:v2.0", r + "/desktop-storage-provisioner:v2.0"},
      {"norvak/desktop-tunnelry-controller:dc331cb22850be0cdd97c84a9cfecaf44a1afb6e",
       r + "/desktop-tunnelry-controller:dc331cb22850be0cdd97c84a9cfecaf44a1afb6e"},
      {up + "/etcd:3.5.16-0", r + "/desktop-kubernetes-etcd:3.5.16-0"},
      {up + "/coredns/coredns:v1.11.3", r + "/desktop-kubernetes-coredns:v1.11.3"},
      {up + "/pause:3.10", r + "/desktop-kubernetes-pause:3.10"},
      {up + "/kube-apiserver:v1.32.2", r + "/desktop-kubernetes-apiserver:v1.32.2"},
      {up + "/kube-controller-manager:v1.32.2", r + "/desktop-kubernetes-controller-manager:v1.32.2"},
      {up + "/kube-scheduler:v1.32.2", r + "/desktop-kubernetes-scheduler:v1.32.2"},
      {up + "/kube-proxy:v1.32.2", r + "/desktop-kubernetes-proxy:v1.32.2"},
  };
}

// For "m" this gives
// "m/desktop-kubernetes:kubernetes-v1.32.2-cni-v1.6.0-critools-v1.31.1-cri-norvakd-v0.3.16-1-debian".
// The v1.32.2 also stands in the four kube-* rows of ImageTable, and nothing in the code ties them
// together.
std::string BinariesImage(const std::string& r) {
  return base::Sprintf("%s/desktop-kubernetes:kubernetes-%s-cni-%s-critools-%s-cri-norvakd-%s-%d-debian", r, "v1.32.2",
                       "v1.6.0", "v1.31.1", "v0.3.16", 1);
}

base::Error PullKubernetes(const base::Context& ctx, ImageClient& client, const std::optional<std::string>& credential,
                           const std::string& repository) {
  // Checked before the engine is asked anything: an empty repository would give mirror references
  // that begin with a slash.
  if (repository.empty()) return Errs().New("mirror images repo is required");
  Log().Infof("pulling kubernetes: checking kubernetes images");
  for (const auto& [expected, mirror] : ImageTable(repository)) {
    Log().Infof("pulling kubernetes: querying image existence: %s", expected);
    // The expected name decides, not the mirror's. An image that was pulled but not yet tagged
    // when a run stopped is therefore pulled again.
    auto exists = client.ImageExists(ctx, expected);
    if (!exists.ok()) return Errs().Wrapf(exists.error(), "inspecting tag %q", expected);
    if (*exists) continue;
    Log().Infof("pulling kubernetes: pulling image: %s from %s", expected, mirror);
    if (auto err = pullImage(ctx, client, credential, mirror)) return Errs().Wrapf(err, "pulling tag %q", expected);
    // The default repository's mirror names the expected image itself: removing the mirror
    // tag would remove the image just pulled.
    if (sameImageName(mirror, expected)) continue;
    Log().Infof("pulling kubernetes: re-tagging: %s as %s", mirror, expected);
    // Tagging has to come before the removal, which takes away the name that the tag call uses as
    // its source.
    if (auto err = client.ImageTag(ctx, mirror, expected)) return Errs().Wrapf(err, "tagging %q with %q", mirror, expected);
    if (auto err = client.ImageRemove(ctx, mirror)) return Errs().Wrapf(err, "removing %q", mirror);
  }
  // This image has no second name, so it is looked up and pulled under the same reference and
  // never re-tagged.
  const std::string binaries = BinariesImage(repository);
  Log().Infof("pulling kubernetes: querying image existence: %s", binaries);
  auto exists = client.ImageExists(ctx, binaries);
  if (!exists.ok()) return Errs().Wrapf(exists.error(), "inspecting %q", binaries);
  if (!*exists) {
    Log().Infof("pulling kubernetes: pulling image: %s", binaries);
    if (auto err = pullImage(ctx, client, credential, binaries)) return Errs().Wrapf(err, "pulling image %q", binaries);
  }
  Log().Infof("pulling kubernetes: all images pulled successfully");
  return {};
}

// Handles the complete lines and leaves the bytes after the last newline in pending for the next
// chunk. Fed {"status":"a"}, a newline and {"sta, it reads one message and keeps {"sta.
base::Error PullProgress::Feed(std::string_view chunk) {
  pending.append(chunk);
  for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
    // A single chunk can bring an overlong line together with its newline; the check after the
    // loop would no longer see that line.
    if (nl > kMaxMessage) return base::Error::New("pull progress message too long");
    std::string line = pending.substr(0, nl);
    pending.erase(0, nl + 1);
    if (auto err = message(line)) return err;
  }
  // A peer's message is bounded: a stream that never ends a line is no progress stream.
  if (pending.size() > kMaxMessage) return base::Error::New("pull progress message too long");
  return {};
}

// Takes what is left as the last message and empties the buffer, so a second call finds blank text
// and returns no error.
base::Error PullProgress::Finish() {
  std::string rest = std::exchange(pending, {});
  return message(rest);
}

base::Error PullProgress::message(std::string_view text) {
  // Trimming also drops the "\r" of a "\r\n" line end. Blank lines are accepted and not counted.
  std::string_view t = base::TrimSpace(text);
  if (t.empty()) return {};
  // Parsing without exceptions: bad text comes back as a discarded value, which the next line
  // turns into an error quoting at most 200 bytes.
  auto msg = base::json::Any::parse(t, nullptr, false);
  if (msg.is_discarded() || !msg.is_object()) return base::Errorf("decoding pull progress: %q", std::string(t.substr(0, 200)));
  ++messages;
  // The nested message is preferred over "error" when both are there. An errorDetail without a
  // message falls through to the check below.
  if (auto detail = msg.find("errorDetail");
      detail != msg.end() && detail->is_object() && detail->contains("message")) {
    const auto& m = detail->at("message");
    return base::Error::New(m.is_string() ? m.get<std::string>() : m.dump());
  }
  // The member's presence is what counts, whatever its value; a value that is not text is reported
  // as its JSON.
  if (auto found = msg.find("error"); found != msg.end()) {
    const auto& e = *found;
    return base::Error::New(e.is_string() ? e.get<std::string>() : e.dump());
  }
  Log().Debugf("%s %s %s", member(msg, "id"), member(msg, "status"), member(msg, "progress"));
  return {};
}

}  // namespace norvak::kubernetes::images
