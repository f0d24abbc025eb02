/*
 * Moves a built image from the cloud's registry into the local engine. CheckCloudPull asks whether
 * the engine can pull with a registry token and, if so, rewrites the export entries to the cloud
 * type. CloudPull takes a Base64 descriptor, pulls by digest with the builder's token, tags the
 * result and drops the digest reference. printMagicPull reads the engine's progress stream in
 * between, and its verdict decides whether any tag is set.
 */
#include "base/format.h"
#include "base/json.h"
#include "base/semver.h"
#include "base/strings.h"
#include "buildplugin/driver/cloud/cloud.h"
#include "common/pkg/logger/logger.h"
#include "engineclient/api/types/ocispec/descriptor.h"
#include "engineclient/api/types/registry/registry.h"
#include "engineclient/client/client.h"
#include "engineclient/jsonmessage/jsonmessage.h"

namespace norvak::buildplugin::driver::cloud {
namespace {

const std::map<std::string, std::string>& couldPullExportRequiredAttributes() {
  static const std::map<std::string, std::string> attrs = {{"attestation-inline", "false"}};
  return attrs;
}

// Takes the spellings that Go's ParseBool reads as true. Other values, such as yes, count as false
// and raise no error.
bool truthy(const std::map<std::string, std::string>& attrs, const std::string& key) {
  auto it = attrs.find(key);
  if (it == attrs.end()) return false;
  for (const char* t : {"1", "t", "T", "true", "True", "TRUE"}) {
    if (it->second == t) return true;
  }
  return false;
}

}  // namespace

std::vector<buildengine::client::ExportEntry> Driver::CheckCloudPull(
    const base::Context& ctx, util::norvakutil::Client& engine, std::vector<buildengine::client::ExportEntry> exports,
    const std::vector<std::string>& tags) {
  // CloudPull ends by removing the digest reference, so without tags the image would be left with
  // no name.
  if (tags.empty()) return exports;
  auto supported = daemonSupportsRegistryTokenPull(ctx, engine);
  // Failing to find out is not fatal: the exports go back unchanged, as they do for an engine
  // without support.
  if (!supported.ok()) {
    logger::Component("buildplugin")
        .Warn(base::Sprintf("failed to detect registry pull token support in daemon: %v", supported.error().Message()));
    return exports;
  }
  if (!*supported) return exports;
  if (exports.empty()) {
    buildengine::client::ExportEntry e;
    e.Type = "cloud";
    e.Attrs = couldPullExportRequiredAttributes();
    return {std::move(e)};
  }
  for (auto& e : exports) {
    // An image entry that pushes keeps its type; one with push=yes is rewritten, because truthy
    // does not accept yes.
    if (e.Type == "norvak" || (e.Type == "image" && !truthy(e.Attrs, "push"))) {
      e.Type = "cloud";
      for (const auto& [k, v] : couldPullExportRequiredAttributes()) e.Attrs[k] = v;
    }
  }
  return exports;
}

base::Error Driver::CloudPull(const base::Context& ctx, const std::string& descriptor, const std::string& platform,
                              util::norvakutil::Client& engine, const std::vector<std::string>& tags,
                              util::progress::SubLogger& l) {
  auto api = engine.API("");
  if (!api.ok()) return api.error();
  auto token = (*tokens)(ctx);
  if (!token.ok()) return base::Errorf("fetching auth token: %v", token.error().Message());
  const std::string registry = address.starts_with("tcp://") ? address.substr(6) : address;
  engineclient::api::types::registry::AuthConfig auth;
  auth.ServerAddress = registry;
  auth.RegistryToken = *token;
  auto encoded = engineclient::api::types::registry::EncodeAuthConfig(auth);
  if (!encoded.ok()) return encoded.error();
  auto raw = base::Base64Decode(descriptor);
  if (!raw.ok()) return raw.error();
  engineclient::api::types::ocispec::Descriptor desc;
  if (auto err = base::json::Unmarshal(*raw, desc)) return base::Wrap(err, base::Sprintf("unmarshal descriptor %s", *raw));
  const std::string ref = base::Sprintf("%s/%s@%s", registry, builder, desc.Digest);
  engineclient::api::types::image::PullOptions opts;
  opts.RegistryAuth = *encoded;
  opts.Platform = platform;
  auto body = (*api)->ImagePull(ctx, ref, opts);
  if (!body.ok()) return body.error();
  struct closer {
    httpclient::Body& b;
    ~closer() { b->Close().IgnoreError(); }  // read to its end or abandoned
  } closeBody{*body};
  // A pull that started can still fail inside the stream, so tagging waits until the stream has
  // been read to its end.
  if (auto err = printMagicPull(**body, l)) return err;
  for (const auto& tag : tags) {
    if (auto err = (*api)->ImageTag(ctx, ref, tag)) return err;
  }
  // The new tags keep the image, so this drops only the extra name. A failure leaves a spare
  // reference behind, which is no reason to fail the pull.
  if (auto removed = (*api)->ImageRemove(ctx, ref, {}); !removed.ok()) {
    logger::Component("buildplugin").Warn(base::Sprintf("failed to remove temp tag: %v", removed.error().Message()));
  }
  return {};
}

base::Error printMagicPull(httpclient::ReadCloser& body, util::progress::SubLogger& l) {
  // End of input reaches the decoder as a read of 0 bytes, not as an error; other read errors pass
  // through.
  base::json::Decoder dec([&body](char* buf, size_t cap) -> base::Result<size_t> {
    auto n = body.Read(buf, cap);
    if (!n.ok() && base::Is(n.error(), base::ErrEOF)) return size_t{0};
    return n;
  });
  std::map<std::string, buildengine::client::VertexStatus> layers;
  auto report = [&](const buildengine::client::VertexStatus& st) {
    l.SetStatus(std::make_shared<buildengine::client::VertexStatus>(st));
  };
  base::Error detail;
  base::Error readErr;
  // One record for the whole stream: a member a message leaves out keeps the last value.
  engineclient::jsonmessage::JSONMessage jm;
  for (;;) {
    if (base::Error e = dec.Decode(jm)) {
      if (!base::Is(e, base::ErrEOF)) readErr = e;
      break;
    }
    // Reading goes on after an error, so a later error message replaces an earlier one.
    if (jm.Error) detail = base::Error(std::make_shared<engineclient::jsonmessage::jsonError>(*jm.Error));
    // Skips what is not a layer: an ID with @ names an image, and a status with a colon is a
    // summary such as Digest: sha256:abc.
    if (jm.ID.empty() || jm.ID.find('@') != std::string::npos || jm.Status.find(':') != std::string::npos) continue;
    const std::string id = "pulling layer " + jm.ID;
    const base::Time now = base::Now();
    auto it = layers.find(id);
    if (it == layers.end()) {
      // A layer gets its entry once there is something to show; a bare Waiting creates none.
      if (!jm.Progress && !jm.Status.starts_with("Pulling") && !jm.Status.starts_with("Already exists")) continue;
      it = layers.emplace(id, buildengine::client::VertexStatus{}).first;
      it->second.ID = id;
      it->second.Started = now;
    }
    auto& st = it->second;
    st.Timestamp = now;
    // jm keeps Progress from earlier messages, so the status is tested too. After 10 of 100,
    // Download complete leaves Current at 10, and Pull complete then lifts it to 100.
    if (jm.Progress && jm.Status == "Downloading") {
      st.Current = jm.Progress->Current;
      st.Total = jm.Progress->Total;
    }
    // An error message without an id still finds the last layer in jm, and that layer is closed.
    if (jm.Error) st.Completed = now;
    if (jm.Status == "Pull complete" || jm.Status == "Already exists") {
      st.Completed = now;
      st.Current = st.Total;
    }
    report(st);
  }
  // The engine's own error outranks a read error, since it tells why the pull failed.
  if (detail) return detail;
  if (readErr) return readErr;
  // Reached only on success: layers that never reported completion are closed here so that none
  // stays open in the display.
  for (auto& [id, st] : layers) {
    if (st.Completed) continue;
    st.Completed = base::Now();
    report(st);
  }
  return {};
}

base::Result<bool> daemonSupportsRegistryTokenPull(const base::Context& ctx, util::norvakutil::Client& engine) {
  auto api = engine.API("");
  if (!api.ok()) return api.error();
  auto info = (*api)->Info(ctx);
  if (!info.ok()) return info.error();
  return daemonInfoSupportsRegistryTokenPull(*info);
}

// Without the containerd store, or on Norvak Desktop, the answer is true and the version is not
// parsed. Otherwise 24.0.7 gives false and 25.0.0 gives true, while 25.0.0-rc.1 gives false
// because a pre-release sorts before its release.
base::Result<bool> daemonInfoSupportsRegistryTokenPull(const engineclient::api::types::system::Info& info) {
  bool containerdStore = false;
  if (info.DriverStatus) {
    for (const auto& pair : *info.DriverStatus) containerdStore = containerdStore || pair[1] == "io.containerd.snapshotter.v1";
  }
  if (!containerdStore || info.OperatingSystem == "Norvak Desktop") return true;
  auto v = base::semver::ParseLenient(info.ServerVersion);
  if (!v) return base::Errorf("invalid semantic version %q", info.ServerVersion);
  static const auto atLeast25 = base::semver::NewConstraint(">= 25.0.0");
  return atLeast25->Check(*v);
}

}  // namespace norvak::buildplugin::driver::cloud
