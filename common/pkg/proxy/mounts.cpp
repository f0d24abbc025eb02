/*
 * Rewrites and judges the JSON bodies of requests that create containers, services, volumes and
 * pods before the engine gets them. BodyRewriter reads and parses the body, the subclass's Edit
 * changes the tree, and ReplaceBody puts the result back into the request. Within Edit, mounts go
 * through a chain of MountRewriters, each seeing what the one before it left, and the outcomes are
 * collected and handed to the MountApprover, so approval judges the rewritten paths and not the
 * client's. The socket rewriter, the Windows folder validator and the isolation approver that can
 * be plugged into this are here too.
 */
#include "common/pkg/proxy/mounts.h"

#include <functional>
#include <optional>
#include <utility>

#include "base/format.h"
#include "base/strings.h"
#include "common/pkg/proxy/proxy_log.h"
#include "osmason/pkg/common/vmpaths/vmlinks.h"

namespace norvak::proxy {

namespace {

using jsonedit::Value;

// A letter as the engine's bind parser judges it: one byte of the Latin-1 range.
bool IsLatin1Letter(unsigned char c) {
  // In Latin-1 the bytes 0xAA, 0xB5 and 0xBA are letters standing apart from the others, while
  // 0xD7 and 0xF7 are the multiplication and division signs amid the accented letters.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == 0xAA || c == 0xB5 || c == 0xBA ||
         (c >= 0xC0 && c != 0xD7 && c != 0xF7);
}

// A missing field reads as an empty string, so callers cannot tell it from one that is present but
// empty.
std::string FieldStr(const Value& obj, std::string_view name) {
  const Value* v = obj.Field(name);
  return v ? v->Str() : std::string();
}

using jsonedit::Shape;
using ShapeKind = jsonedit::Shape::Kind;

// What the rewriters and approvers read of each body, shaped as the engine's records hold it,
// so that repeated members are read (and forwarded) as the engine decodes them.
const Shape kPlain{};
const Shape kTextMap{.kind = ShapeKind::kMap, .item = &kPlain, .nullable = true};
const Shape kTextList{.kind = ShapeKind::kList, .item = &kPlain, .nullable = true};
const Shape kBindOptions{.kind = ShapeKind::kRecord, .fields = {{"Propagation", &kPlain}}, .nullable = true};
const Shape kDriverConfig{
    .kind = ShapeKind::kRecord, .fields = {{"Name", &kPlain}, {"Options", &kTextMap}}, .nullable = true};
const Shape kVolumeOptions{
    .kind = ShapeKind::kRecord, .fields = {{"DriverConfig", &kDriverConfig}, {"Labels", &kTextMap}}, .nullable = true};
const Shape kMount{.kind = ShapeKind::kRecord,
                   .fields = {{"Type", &kPlain},
                              {"Source", &kPlain},
                              {"Target", &kPlain},
                              {"ReadOnly", &kPlain},
                              {"Consistency", &kPlain},
                              {"BindOptions", &kBindOptions},
                              {"VolumeOptions", &kVolumeOptions}}};
const Shape kMounts{.kind = ShapeKind::kList, .item = &kMount, .nullable = true};
const Shape kPortBinding{.kind = ShapeKind::kRecord, .fields = {{"HostIp", &kPlain}, {"HostPort", &kPlain}}};
const Shape kPortBindingList{.kind = ShapeKind::kList, .item = &kPortBinding, .nullable = true};
const Shape kPortMap{.kind = ShapeKind::kMap, .item = &kPortBindingList, .nullable = true};
// The engine holds the host configuration of a create by value: a null leaves it as it was.
const Shape kHostConfig{.kind = ShapeKind::kRecord,
                        .fields = {{"Binds", &kTextList},
                                   {"Mounts", &kMounts},
                                   {"PortBindings", &kPortMap},
                                   {"Runtime", &kPlain},
                                   {"Privileged", &kPlain}}};
const Shape kContainerCreate{
    .kind = ShapeKind::kRecord,
    .fields = {{"HostConfig", &kHostConfig}, {"Labels", &kTextMap}, {"Env", &kTextList}, {"Image", &kPlain}}};
const Shape kContainerSpec{
    .kind = ShapeKind::kRecord, .fields = {{"Mounts", &kMounts}, {"Labels", &kTextMap}}, .nullable = true};
const Shape kTaskTemplate{.kind = ShapeKind::kRecord, .fields = {{"ContainerSpec", &kContainerSpec}}};
const Shape kServiceCreate{.kind = ShapeKind::kRecord, .fields = {{"TaskTemplate", &kTaskTemplate}}};
const Shape kVolumeCreate{.kind = ShapeKind::kRecord,
                          .fields = {{"Driver", &kPlain}, {"DriverOpts", &kTextMap}, {"Labels", &kTextMap}}};
// VolumeCreate looks up its members by the names passed to its constructor, so "Options" and
// "Label" must stay the same here and in NewLibpodVolumeCreateRewriter. The other API calls them
// "DriverOpts" and "Labels".
const Shape kLibpodVolumeCreate{.kind = ShapeKind::kRecord,
                                .fields = {{"Driver", &kPlain}, {"Options", &kTextMap}, {"Label", &kTextMap}}};
const Shape kOCIMount{.kind = ShapeKind::kRecord,
                      .fields = {{"type", &kPlain}, {"source", &kPlain}, {"options", &kTextList}}};
const Shape kOCIMounts{.kind = ShapeKind::kList, .item = &kOCIMount, .nullable = true};
const Shape kLibpodCreate{.kind = ShapeKind::kRecord,
                          .fields = {{"mounts", &kOCIMounts}, {"overlay_volumes", &kOCIMounts}, {"rootfs", &kPlain}}};

// The body as the engine will read it: its first JSON value, whatever follows (the engine's
// decoder leaves the rest unread), with repeated members decoded as the engine decodes them.
// A body without a value is forwarded as it came, for the engine to refuse; one nested deeper
// than the proxy reads but not deeper than the engine does is refused here, since the engine
// would act on what went unjudged.
base::Result<std::optional<Value>> ParseBody(const std::string& body, const Shape& shape) {
  auto doc = Value::ParseFirst(body);
  if (!doc.ok()) {
    // A body nested beyond the engine's own limit is let through like any other broken one, as the
    // engine will not act on it. Only the range between the two limits is refused with a 400.
    if (doc.error() == jsonedit::ErrTooDeep && !jsonedit::NestsDeeperThan(body, jsonedit::kEngineMaxDepth))
      return NewErrorWithHttpStatusCode("invalid JSON: the body nests too deeply", 400);
    ProxyLog().Warnf("payload is not valid json: %v", doc.error());
    return std::optional<Value>();
  }
  // Collapsing comes before any field is read, so that Edit judges the same member the engine will
  // use when a name is repeated.
  doc->Collapse(shape);
  return std::optional<Value>(std::move(*doc));
}

// Flattens a structured mount into the form the chain works on. Propagation stays unset unless
// BindOptions is an object, and ReadOnly keeps its default when the field is absent.
Mount MountOf(const Value& v) {
  Mount m;
  m.Type = FieldStr(v, "Type");
  m.Source = FieldStr(v, "Source");
  m.Target = FieldStr(v, "Target");
  if (const Value* ro = v.Field("ReadOnly")) m.ReadOnly = ro->BoolValue();
  m.Consistency = FieldStr(v, "Consistency");
  if (const Value* bo = v.Field("BindOptions"); bo && bo->IsObject()) m.Propagation = FieldStr(*bo, "Propagation");
  return m;
}

// Writes the fields a rewriter may have changed back into a structured mount.
void UpdateMountValue(Value& v, const Mount& before, const Mount& after) {
  // Only fields that differ are set, so a mount that no rewriter changed gives no reason to
  // serialise the body anew. Consistency and propagation are not carried back into the tree.
  if (after.Type != before.Type) v.SetField("Type", Value::String(after.Type));
  if (after.Source != before.Source) v.SetField("Source", Value::String(after.Source));
  if (after.Target != before.Target) v.SetField("Target", Value::String(after.Target));
  if (after.ReadOnly != before.ReadOnly) v.SetField("ReadOnly", Value::Bool(after.ReadOnly));
}

// The label map of a configuration object, made on first use.
class Labels {
 public:
  // Keeps a reference, so the owner must outlive this object. The label map is looked up anew at
  // each Set, and a request for which no label is set gets no Labels member added.
  explicit Labels(Value& owner) : owner_(owner) {}
  void Set(const std::string& key, const std::string& value) {
    owner_.ObjectField("Labels").Set(key, Value::String(value));
  }

 private:
  Value& owner_;
};

// Runs one mount through the chain; each rewriter that acts records the mount as it stood
// before it under prefix/i.
base::Result<Mount> RunChain(const base::Context& ctx, const std::vector<std::shared_ptr<MountRewriter>>& chain,
                             Mount cur, Labels* labels, std::string_view prefix, size_t i, bool* acted = nullptr) {
  // Each rewriter gets the mount as the previous one left it, and the first error ends the chain.
  // A result without a Mount means that the rewriter did not act, though it may still stop the
  // chain.
  for (const auto& rw : chain) {
    auto res = rw->RewriteMount(ctx, cur);
    if (!res.ok()) return res.error();
    if (res->Mount) {
      if (acted) *acted = true;
      if (labels) {
        // The first mount gets the keys prefix/0/Source, prefix/0/Target and prefix/0/SourceKind.
        // A second rewriter acting on the same mount writes the same keys again, so the last one
        // to act decides what they hold.
        std::string key = base::Sprintf("%s/%d/", std::string(prefix), i);
        labels->Set(key + "Source", cur.Source);
        labels->Set(key + "Target", cur.Target);
        labels->Set(key + "SourceKind", res->SourceKind);
      }
      // This must follow the labels, which record the mount as it was before the change.
      cur = *res->Mount;
    }
    if (res->Stop) break;
  }
  return cur;
}

// The device of a local bind volume through the chain, written back into its options: the
// device as the client sent it when a rewriter acted on it, none otherwise.
base::Result<std::optional<std::string>> RewriteBindDevice(const base::Context& ctx,
                                                           const std::vector<std::shared_ptr<MountRewriter>>& chain,
                                                           const std::string& driver, Value& opts,
                                                           std::vector<Mount>& seen) {
  // Leaves seen untouched for a volume that binds nothing; VolumeCreate relies on that to tell
  // whether there is anything to approve.
  if (!IsBindVolume(driver, opts)) return std::optional<std::string>();
  // IsBindVolume has just established that "device" exists and is a string, so Find cannot give
  // null here. The text is copied because the option is overwritten below, while the caller still
  // needs the original.
  const std::string device = opts.Find("device")->Str();
  bool acted = false;
  auto after = RunChain(ctx, chain, Mount{.Type = "bind", .Source = device}, nullptr, "", 0, &acted);
  if (!after.ok()) return after.error();
  // The device is collected even when no rewriter acted, so that the approver gets to judge it in
  // any case.
  seen.push_back(*after);
  if (!acted) return std::optional<std::string>();
  opts.Set("device", Value::String(after->Source));
  return std::optional<std::string>(device);
}

// Rewrites (when a chain is given) and collects every entry of a list of structured mounts.
base::Error RewriteMountList(const base::Context& ctx, const std::vector<std::shared_ptr<MountRewriter>>& chain,
                             Value* list, Labels* labels, std::vector<Mount>& seen) {
  // A missing list, or a value that is no list, means there are no mounts to rewrite and is not an
  // error.
  if (!list || !list->IsArray()) return {};
  for (size_t i = 0; i < list->Size(); i++) {
    Value& entry = list->At(i);
    // An entry that cannot be read as a mount could not be judged either, so it fails the whole
    // request.
    if (!entry.IsObject()) return base::Error::New("invalid mount: not an object");
    Mount before = MountOf(entry);
    auto after = RunChain(ctx, chain, before, labels, kMountsLabelPrefix, i);
    if (!after.ok()) return after.error();
    UpdateMountValue(entry, before, *after);
    seen.push_back(*after);
    // A volume made for this mount may itself bind a host folder.
    if (Value* vo = entry.Field("VolumeOptions"); vo && vo->IsObject()) {
      if (Value* dc = vo->Field("DriverConfig"); dc && dc->IsObject()) {
        if (Value* opts = dc->Field("Options"); opts && opts->IsObject()) {
          // Only the error is used here: the device's original path is not recorded in a label,
          // unlike in VolumeCreate. The device joins seen right after the mount it belongs to.
          auto device = RewriteBindDevice(ctx, chain, FieldStr(*dc, "Name"), *opts, seen);
          if (!device.ok()) return device.error();
        }
      }
    }
  }
  return {};
}

// Without an approver every mount is accepted. The config is null for requests other than a
// container create, and the approval holds bare pointers to it and to the request, valid for the
// length of the call.
base::Error Approve(const std::shared_ptr<MountApprover>& approver, const Request& r, const Value* config,
                    std::vector<Mount> mounts) {
  if (!approver) return {};
  MountApproval a{config, std::move(mounts), &r};
  base::Error err = approver->Approve(r.Ctx, a);
  // A missing image is recognised by the start of the error's text alone, so rewording that
  // message in an approver would lose the 404 status.
  if (err && err.Message().starts_with("No such image:")) return NewErrorWithHttpStatusCode(err.Message(), 404);
  return err;
}

// Reads the body whole and hands its JSON tree to Edit; what goes on is the edited tree, or the
// bytes exactly as they came when nothing changed (or the body is not JSON).
class BodyRewriter : public RequestRewriter {
 public:
  // The shape is kept by reference and must outlive the rewriter; the shapes passed here are
  // constants of this file.
  explicit BodyRewriter(const Shape& shape) : shape_(shape) {}
  base::Error RequestRewrite(Request& r) override {
    auto body = httpclient::ReadAll(*r.Body);
    if (!body.ok()) return body.error();
    auto parsed = ParseBody(*body, shape_);
    if (!parsed.ok()) return parsed.error();
    Value* doc = *parsed ? &**parsed : nullptr;
    // The body stream has been read out by now and is replaced only after success, so a request
    // that failed here must not be forwarded.
    if (auto err = Edit(r, doc)) return err;
    // The body has to be put back even when nothing changed, because reading it used up the
    // stream. Serialising only a dirty tree keeps the client's own spacing and any text after the
    // first JSON value.
    ReplaceBody(r, doc && doc->Dirty() ? doc->Serialize() : std::move(*body));
    return {};
  }

 protected:
  // doc: null when the body is not JSON.
  virtual base::Error Edit(const Request& r, Value* doc) = 0;

 private:
  const Shape& shape_;
};

// Edits a container create in a fixed order: secrets, binds, structured mounts, approval, ports,
// runtime, injected labels. Later steps work on what the earlier ones left in the host
// configuration.
class ContainerCreate : public BodyRewriter {
 public:
  explicit ContainerCreate(CreateRewriterConfig cfg) : BodyRewriter(kContainerCreate), cfg_(std::move(cfg)) {}

  base::Error Edit(const Request& r, Value* parsed) override {
    if (!parsed || !parsed->IsObject()) {
      if (parsed) ProxyLog().Warn("no container config in container create request");
      return {};
    }
    Value& doc = *parsed;
    Value* hc = doc.Field("HostConfig");
    // Stands in for a missing, null or otherwise unusable HostConfig, so that the steps below can
    // work on one in every case. It joins the document at the end, and only if a step put
    // something into it.
    Value empty_hc = Value::Object();
    const bool had_hc = hc && hc->IsObject();
    if (!had_hc) hc = &empty_hc;

    // Secrets come first because they are added as ordinary mounts, which then pass through the
    // chain and the approver along with the client's own.
    if (cfg_.SecretRewriter) {
      if (auto err = cfg_.SecretRewriter->ProcessLabels(r.Ctx, *hc, doc)) return err;
    }
    Labels labels(doc);
    std::vector<Mount> mounts;
    // With neither rewriters nor an approver, binds and mounts are not even parsed, and a
    // malformed one is left for the engine to judge.
    const bool mounts_checked = !cfg_.MountRewriters.empty() || cfg_.MountApprover;
    Value* binds = mounts_checked ? hc->Field("Binds") : nullptr;
    if (binds && binds->IsArray()) {
      for (size_t i = 0; i < binds->Size(); i++) {
        Value& item = binds->At(i);
        if (!item.IsString()) return base::Error::New("invalid bind: not a string");
        std::string text = item.Str();
        auto m = ParseBind(text);
        if (!m.ok()) return m.error();
        auto after = RunChain(r.Ctx, cfg_.MountRewriters, *m, &labels, kBindsLabelPrefix, i);
        if (!after.ok()) return after.error();
        if (!cfg_.MountRewriters.empty()) {
          // The rebuilt text can differ although no rewriter acted: "/a:/b:default" comes back as
          // "/a:/b", since BindText leaves out the default. With an empty chain the client's text
          // is kept as it is.
          std::string rebuilt = BindText(*after);
          if (rebuilt != text) item = Value::String(rebuilt);
        }
        mounts.push_back(*after);
      }
    }
    if (mounts_checked) {
      if (auto err = RewriteMountList(r.Ctx, cfg_.MountRewriters, hc->Field("Mounts"), &labels, mounts)) return err;
    }
    // Approval needs the final paths, so it follows both kinds of mounts. It precedes the ports
    // step, so a refused create never gets that far.
    if (auto err = Approve(cfg_.MountApprover, r, &doc, std::move(mounts))) return err;
    if (cfg_.PortsRewriter) {
      if (auto err = cfg_.PortsRewriter->RewritePorts(*hc, doc)) return err;
    }
    if (cfg_.RuntimeRewriter) cfg_.RuntimeRewriter->RewriteRuntime(r, *hc, doc);
    // Injectors run last and therefore see the ports and runtime as rewritten. An injected label
    // replaces one of the same key.
    for (const auto& inj : cfg_.LabelsInjectors)
      for (const auto& [k, v] : inj->LabelsToInject(*hc, doc)) labels.Set(k, v);
    // Attached only when something was added, so a request that came without a host configuration
    // does not gain an empty one.
    if (!had_hc && !empty_hc.Members().empty()) doc.SetField("HostConfig", std::move(empty_hc));
    return {};
  }

 private:
  CreateRewriterConfig cfg_;
};

// A body rewriter with a mount chain and an approver.
class MountBodyRewriter : public BodyRewriter {
 public:
  MountBodyRewriter(const Shape& shape, std::vector<std::shared_ptr<MountRewriter>> chain,
                    std::shared_ptr<MountApprover> approver)
      : BodyRewriter(shape), chain_(std::move(chain)), approver_(std::move(approver)) {}

 protected:
  std::vector<std::shared_ptr<MountRewriter>> chain_;
  std::shared_ptr<MountApprover> approver_;
};

// Handles the mounts of a service, which sit in TaskTemplate.ContainerSpec. The record of
// rewritten mounts goes into the labels of that spec, not into those of the service itself. A body
// without a container spec passes on without asking the approver.
class ServiceCreate : public MountBodyRewriter {
 public:
  ServiceCreate(std::vector<std::shared_ptr<MountRewriter>> chain, std::shared_ptr<MountApprover> approver)
      : MountBodyRewriter(kServiceCreate, std::move(chain), std::move(approver)) {}

 protected:
  base::Error Edit(const Request& r, Value* doc) override {
    Value* spec = nullptr;
    if (doc && doc->IsObject())
      if (Value* tt = doc->Field("TaskTemplate"); tt && tt->IsObject()) spec = tt->Field("ContainerSpec");
    if (!spec || !spec->IsObject()) return {};
    Labels labels(*spec);
    std::vector<Mount> mounts;
    if (auto err = RewriteMountList(r.Ctx, chain_, spec->Field("Mounts"), &labels, mounts)) return err;
    return Approve(approver_, r, nullptr, std::move(mounts));
  }
};

// Rewrites the host folder that a local volume binds through its driver options. One class serves
// both volume APIs, which differ only in the shape and in the names of two members.
class VolumeCreate : public MountBodyRewriter {
 public:
  // options, labels: the names of the driver options' and the labels' members.
  VolumeCreate(const Shape& shape, std::vector<std::shared_ptr<MountRewriter>> chain,
               std::shared_ptr<MountApprover> approver, std::string options, std::string labels)
      : MountBodyRewriter(shape, std::move(chain), std::move(approver)),
        options_(std::move(options)),
        labels_(std::move(labels)) {}

 protected:
  base::Error Edit(const Request& r, Value* parsed) override {
    Value* opts = parsed && parsed->IsObject() ? parsed->Field(options_) : nullptr;
    if (!opts) return {};
    Value& doc = *parsed;
    std::vector<Mount> mounts;
    auto device = RewriteBindDevice(r.Ctx, chain_, FieldStr(doc, "Driver"), *opts, mounts);
    if (!device.ok()) return device.error();
    // Nothing was collected, so the volume binds no folder and there is nothing to approve.
    if (mounts.empty()) return {};
    // The device is set only when a rewriter acted on it; the label then keeps the path the client
    // asked for, as the options now hold the rewritten one.
    if (*device) doc.ObjectField(labels_).Set(std::string(kVolumeDeviceLabel), Value::String(**device));
    return Approve(approver_, r, nullptr, std::move(mounts));
  }

 private:
  std::string options_, labels_;
};

// A create of the engine's own API ("/libpod/containers/create", "/libpod/pods/create"): OCI
// mounts, overlay volumes and the root folder all name paths of the VM.
class LibpodCreate : public MountBodyRewriter {
 public:
  LibpodCreate(std::vector<std::shared_ptr<MountRewriter>> chain, std::shared_ptr<MountApprover> approver)
      : MountBodyRewriter(kLibpodCreate, std::move(chain), std::move(approver)) {}

 protected:
  base::Error Edit(const Request& r, Value* doc) override {
    if (!doc || !doc->IsObject()) return {};
    std::vector<Mount> mounts;
    // Runs one path field through the chain as the source of a bind and collects the outcome. A
    // missing or empty path is skipped, one that is not a string fails the request, and no labels
    // are written.
    auto source = [&](Value& holder, std::string_view field) -> base::Error {
      Value* v = holder.Field(field);
      if (!v) return {};
      if (!v->IsString()) return base::Errorf("invalid %s: not a string", std::string(field));
      if (v->Str().empty()) return {};
      auto after = RunChain(r.Ctx, chain_, Mount{.Type = "bind", .Source = v->Str()}, nullptr, "", 0);
      if (!after.ok()) return after.error();
      if (after->Source != v->Str()) *v = Value::String(after->Source);
      mounts.push_back(*after);
      return {};
    };
    // Applies source to each wanted entry of a list. A null list counts as absent, while any other
    // value that is not a list, or an entry that is not an object, fails the request.
    auto each = [&](std::string_view list, const std::function<bool(const Value&)>& wanted) -> base::Error {
      Value* l = doc->Field(list);
      if (!l || l->IsNull()) return {};
      if (!l->IsArray()) return base::Errorf("invalid %s: not a list", std::string(list));
      for (size_t i = 0; i < l->Size(); i++) {
        Value& entry = l->At(i);
        if (!entry.IsObject()) return base::Errorf("invalid %s: not an object", std::string(list));
        if (!wanted(entry)) continue;
        if (auto err = source(entry, "source")) return err;
      }
      return {};
    };
    if (auto err = each("mounts", IsOCIBind)) return err;
    // Every overlay volume is taken as a path of the VM, whatever its options say, so none is
    // filtered out.
    if (auto err = each("overlay_volumes", [](const Value&) { return true; })) return err;
    if (auto err = source(*doc, "rootfs")) return err;
    // With "httpproxy" the engine hands a container the proxy variables of its own service,
    // which hold the VM's proxy for the engine's pulls and nothing the user set; the engine's
    // client asks for them by default. A container gets only the proxy its client sets.
    if (r.Path.ends_with("/containers/create")) {
      // An absent member counts as true here, because the engine's client asks for the proxy by
      // default. An explicit false is left alone, which spares an unchanged body from being
      // serialised again.
      if (Value* proxy = doc->Field("httpproxy"); !proxy || proxy->BoolValue()) {
        doc->SetField("httpproxy", Value::Bool(false));
      }
    }
    return Approve(approver_, r, nullptr, std::move(mounts));
  }

 private:
  // Whether the runtime binds the entry's source: its type says so, or its options do.
  static bool IsOCIBind(const Value& m) {
    const std::string type = FieldStr(m, "type");
    // The type alone decides for these two. Otherwise the options are searched, so
    // {"type":"none","options":["ro","rbind"]} counts as a bind as well.
    if (type == "bind" || type == "glob") return true;
    const Value* opts = m.Field("options");
    if (!opts || !opts->IsArray()) return false;
    for (size_t i = 0; i < opts->Size(); i++) {
      const Value& o = opts->At(i);
      if (o.IsString() && (o.Str() == "bind" || o.Str() == "rbind")) return true;
    }
    return false;
  }
};

// Redirects a bind of the engine's socket or named pipe to the proxy's own endpoint, or to the
// isolation endpoint while container isolation is on. Mounts of anything else are left as they
// are, for the rest of the chain.
class EngineSocketRewriter : public MountRewriter {
 public:
  EngineSocketRewriter(std::function<Settings()> get_settings, std::string socket, std::string isolation_socket)
      : get_settings_(std::move(get_settings)), socket_(std::move(socket)), isolation_(std::move(isolation_socket)) {}

  base::Result<RewriteMountResult> RewriteMount(const base::Context&, const Mount& m) override {
    if (m.Type != "bind") return RewriteMountResult{};
    std::string src = Normalise(m.Source);
    // The settings are asked for at each mount, so a change applies from the next request on.
    // Without a getter, isolation counts as off.
    const bool isolated = get_settings_ && get_settings_().ContainerIsolation;
    // The socket under any name the VM resolves to it ("/run/norvak.sock", "/var/run/./norvak.sock").
    static const std::string socket = osmason::common::vmpaths::ResolveVMPath("/var/run/norvak.sock"),
                             raw = osmason::common::vmpaths::ResolveVMPath("/var/run/norvak.sock.raw");
    // Only absolute paths are resolved. A relative one gets an empty string and can match only
    // through the home folder form or the pipe name.
    const std::string resolved = src.starts_with('/') ? osmason::common::vmpaths::ResolveVMPath(src) : "";
    std::string to;
    std::string_view kind = kSourceKindSocketProxied;
    if (resolved == socket || src == ".norvak/run/norvak.sock") {
      to = isolated ? isolation_ : socket_;
    } else if (src == R"(\\.\pipe\norvak_engine)") {
      to = isolated ? isolation_ : R"(\\.\pipe\norvakDesktopEngine)";
    } else if (resolved == raw) {
      to = "/var/run/norvak.sock";
      kind = kSourceKindSocketRaw;
    } else {
      return RewriteMountResult{};
    }
    Mount out = m;
    out.Source = to;
    // The final true stops the chain. Without it a later rewriter would get the replaced source,
    // and "/var/run/norvak.sock", which the raw path turns into, would itself match the first
    // case.
    return RewriteMountResult{out, std::string(kind), true};
  }

 private:
  // A home folder's ".norvak/run/norvak.sock" is recognised wherever the home folder is.
  static std::string Normalise(const std::string& src) {
    // The number of leading parts to drop. "/Users/u/.norvak/run/norvak.sock" splits into an empty
    // part, "Users", "u" and the rest, so dropping 3 leaves ".norvak/run/norvak.sock"; the
    // "/host_mnt" form has one part more.
    size_t from = 0;
    if (src.starts_with("/host_mnt/Users/") || src.starts_with("/host_mnt/home/")) {
      from = 4;
    } else if (src.starts_with("/Users/") || src.starts_with("/home/")) {
      from = 3;
    } else {
      return src;
    }
    auto parts = base::Split(src, "/");
    // A bare home folder such as "/Users/u" has just 3 parts and nothing would remain of it, so it
    // is returned whole.
    if (parts.size() <= from) return src;
    return base::Join(std::vector<std::string>(parts.begin() + static_cast<ptrdiff_t>(from), parts.end()), "/");
  }

  std::function<Settings()> get_settings_;
  std::string socket_;
  std::string isolation_;
};

// Changes A to Z only and leaves other bytes alone, so UTF-8 sequences stay intact; letters beyond
// ASCII are therefore compared with regard to case.
std::string AsciiLower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// A Windows path in clean form: "\" separators, "." and ".." resolved, no trailing separator
// except at a root; the volume ("c:" or "\\server\share") kept in front.
std::string CleanWindowsPath(std::string p) {
  for (auto& c : p)
    if (c == '/') c = '\\';
  std::string vol;
  if (p.size() >= 2 && p[1] == ':' && IsLatin1Letter(static_cast<unsigned char>(p[0]))) {
    vol = p.substr(0, 2);
  } else if (p.starts_with("\\\\")) {
    // For "\\server\share\x" the volume ends at the separator after "share", which leaves "\x" as
    // the rest. If no such separator follows, the whole text is the volume.
    size_t server_end = p.find('\\', 2);
    size_t share_end = server_end == std::string::npos ? std::string::npos : p.find('\\', server_end + 1);
    vol = p.substr(0, share_end);
  }
  std::string rest = p.substr(vol.size());
  const bool rooted = !rest.empty() && rest[0] == '\\';
  std::vector<std::string> parts;
  for (const auto& seg : base::Split(rest, "\\")) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." removes the part before it and is dropped at a root, so "c:\a\..\..\b" becomes
      // "c:\b". In a path without a root, leading ".." parts must stay.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = vol + (rooted ? "\\" : "") + base::Join(parts, "\\");
  if (out.empty()) return ".";
  return out;
}

// Admits a bind only if its source is one of the allowed folders or lies below one, and never
// changes the mount: the answer is an empty result or an error. An empty list therefore refuses
// every bind.
class WCOWMountValidator : public MountRewriter {
 public:
  explicit WCOWMountValidator(std::vector<std::string> allowed) {
    // Lowered and cleaned just as the sources are below, so that the two can be compared as plain
    // text.
    for (auto& a : allowed) allowed_.push_back(CleanWindowsPath(AsciiLower(a)));
  }

  base::Result<RewriteMountResult> RewriteMount(const base::Context&, const Mount& m) override {
    if (m.Type != "bind") return RewriteMountResult{};
    if (m.Source.starts_with(R"(\\.\pipe\norvak_engine_windows)"))
      return base::Error::New(
          R"(you must use \\.\pipe\norvak_engine named pipe to have access to norvak in a container)");
    // The added separator turns a bare "C:" into the root "c:\"; for longer paths cleaning takes
    // it away again, so "C:/Data" becomes "c:\data".
    std::string src = CleanWindowsPath(AsciiLower(m.Source) + "\\");
    for (const auto& a : allowed_) {
      // Whole path components: "c:\data" admits "c:\data\x", not "c:\data-x".
      if (src == a || (src.starts_with(a) && (a.ends_with("\\") || src[a.size()] == '\\')))
        return RewriteMountResult{};
    }
    return base::Error::New(m.Source + " : folder must be whitelisted to be used as a mount source");
  }

 private:
  std::vector<std::string> allowed_;
};

// Applies the mount rules only while isolation is on, and lets callers accepted by the optional
// TrustedCaller test past them. IsolationEnabled and IsAllowed are called without a null test, so
// both must be set.
class IsolationMountApprover : public MountApprover {
 public:
  explicit IsolationMountApprover(IsolationMountApproverConfig cfg) : cfg_(std::move(cfg)) {}

  base::Error Approve(const base::Context& ctx, const MountApproval& a) override {
    auto on = cfg_.IsolationEnabled(ctx);
    // If the setting cannot be read the request is refused, not treated as if isolation were off.
    if (!on.ok()) return base::Errorf("norvak API proxy: mount-approver: failed to get settings: %s", on.error());
    if (!*on) return {};
    if (cfg_.TrustedCaller && a.Req && cfg_.TrustedCaller(*a.Req)) return {};
    return cfg_.IsAllowed(a);
  }

 private:
  IsolationMountApproverConfig cfg_;
};

}  // namespace

// Tells whether a volume of the local driver, which an empty name also means, binds a folder. Both
// "o" and "device" must be strings, and "o" is read as a comma list with blanks trimmed, so "ro,
// bind" counts.
bool IsBindVolume(const std::string& driver, const Value& opts) {
  if (!driver.empty() && driver != "local") return false;
  const Value* o = opts.IsObject() ? opts.Find("o") : nullptr;
  const Value* device = opts.IsObject() ? opts.Find("device") : nullptr;
  if (!o || !o->IsString() || !device || !device->IsString()) return false;
  for (const auto& opt : base::Split(o->Str(), ","))
    if (base::TrimSpace(opt) == "bind" || base::TrimSpace(opt) == "rbind") return true;
  return false;
}

base::Result<Mount> ParseBind(std::string_view bind) {
  auto letter = [&](size_t i) { return IsLatin1Letter(static_cast<unsigned char>(bind[i])); };
  Mount m;
  // Two letters at the start make it a named volume, as in "data:/x". "/a:/b" and "c:\x:/y" are
  // binds. The length test comes first, so that both bytes exist.
  m.Type = bind.size() >= 3 && letter(0) && letter(1) ? "volume" : "bind";
  std::string_view drive;
  std::string_view rest = bind;
  // The drive's colon is set aside before splitting, or it would count as a separator: "c:\x:/y"
  // splits as "\x" and "/y", and the source gets its "c:" back below.
  if (bind.size() >= 3 && letter(0) && bind[1] == ':') {
    drive = bind.substr(0, 2);
    rest = bind.substr(2);
  }
  auto parts = base::Split(rest, ":");
  if (parts.size() < 2 || parts.size() > 3) {
    return base::Errorf("mount denied:\nthe source path %q\n%s", std::string(rest),
                        parts.size() < 2 ? "doesn't contains colon" : "too many colons");
  }
  m.Source = std::string(drive) + parts[0];
  m.Target = parts[1];
  // The third part is kept whole, including modes such as "ro". The word "default" marks its
  // absence, and BindText leaves it out again.
  m.Consistency = parts.size() == 3 ? parts[2] : "default";
  return m;
}

std::string BindText(const Mount& m) {
  std::string out = m.Source + ":" + m.Target;
  if (m.Consistency != "default") out += ":" + m.Consistency;
  // ParseBind never sets the propagation, so for a bind string it appears here only if a rewriter
  // added it.
  if (m.Propagation) out += ":" + *m.Propagation;
  return out;
}

void ReplaceBody(Request& r, std::string body) {
  // The length is taken before the body is moved away. The headers describe the old body and are
  // removed, so that they cannot contradict the new length.
  r.ContentLength = static_cast<int64_t>(body.size());
  r.Body = httpclient::StringBody(std::move(body));
  r.Header.Del("Content-Length");
  r.Header.Del("Transfer-Encoding");
}

std::shared_ptr<MountApprover> NewIsolationMountApprover(IsolationMountApproverConfig cfg) {
  return std::make_shared<IsolationMountApprover>(std::move(cfg));
}

std::shared_ptr<MountRewriter> NewEngineSocketRewriter(std::function<Settings()> get_settings,
                                                       std::string socket_path,
                                                       std::string isolation_socket_path) {
  return std::make_shared<EngineSocketRewriter>(std::move(get_settings), std::move(socket_path),
                                                std::move(isolation_socket_path));
}

std::shared_ptr<MountRewriter> NewWCOWMountValidator(std::vector<std::string> allowed) {
  return std::make_shared<WCOWMountValidator>(std::move(allowed));
}

// Turns secrets asked for by label into read-only bind mounts. All names are checked and looked up
// before the host configuration is touched, so a failure leaves it as it was.
base::Error SecretRewriter::ProcessLabels(const base::Context& ctx, Value& host_config, const Value& config) {
  const Value* labels = config.Field("Labels");
  if (!labels || !labels->IsObject()) return {};
  std::map<std::string, std::string> texts;
  for (const auto& m : labels->Members()) {
    // Labels whose value is not a string are passed over.
    if (m.value.IsString()) texts[m.key] = m.value.Str();
  }
  auto wanted = backend::secrets::SecretMapFromLabels(texts);
  if (wanted.empty()) return {};
  for (const auto& [name, target] : wanted) {
    // The name becomes part of a path below, so it has to pass this check before anything else is
    // done with it.
    if (auto err = backend::secrets::CheckName(name)) return err;
    if (auto got = secrets_->GetJfsSecret(ctx, name); !got.ok()) {
      // The lookup's own error goes to the log only; whatever the cause, the client reads that
      // there is no such secret.
      ProxyLog().Warnf("secret injection: %v", got.error());
      return base::Errorf("no such secret: %s", name);
    }
  }
  Value* mounts = host_config.Field("Mounts");
  // A Mounts member that is null or no list is replaced by a fresh one. In an existing list the
  // secrets are appended, so the client's mounts keep the positions that number their labels.
  if (!mounts || !mounts->IsArray()) mounts = &host_config.SetField("Mounts", Value::Array());
  for (const auto& [name, target] : wanted) {
    Value m = Value::Object();
    m.Set("Type", Value::String("bind"));
    // A secret "db" wanted at "/t" becomes a bind of "/run/jfs/db" to "/t".
    m.Set("Source", Value::String("/run/jfs/" + name));
    m.Set("Target", Value::String(target));
    m.Set("ReadOnly", Value::Bool(true));
    mounts->Push(std::move(m));
  }
  return {};
}

std::shared_ptr<RequestRewriter> NewContainerCreateRewriter(CreateRewriterConfig cfg) {
  return std::make_shared<ContainerCreate>(std::move(cfg));
}

std::shared_ptr<RequestRewriter> NewServiceCreateRewriter(std::vector<std::shared_ptr<MountRewriter>> rewriters,
                                                          std::shared_ptr<MountApprover> approver) {
  return std::make_shared<ServiceCreate>(std::move(rewriters), std::move(approver));
}

std::shared_ptr<RequestRewriter> NewVolumeCreateRewriter(std::vector<std::shared_ptr<MountRewriter>> rewriters,
                                                         std::shared_ptr<MountApprover> approver) {
  // The two names must match the members listed in kVolumeCreate, where the options and labels are
  // described.
  return std::make_shared<VolumeCreate>(kVolumeCreate, std::move(rewriters), std::move(approver), "DriverOpts",
                                        "Labels");
}

std::shared_ptr<RequestRewriter> NewLibpodVolumeCreateRewriter(std::vector<std::shared_ptr<MountRewriter>> rewriters,
                                                               std::shared_ptr<MountApprover> approver) {
  return std::make_shared<VolumeCreate>(kLibpodVolumeCreate, std::move(rewriters), std::move(approver), "Options",
                                        "Label");
}

std::shared_ptr<RequestRewriter> NewLibpodCreateRewriter(std::vector<std::shared_ptr<MountRewriter>> rewriters,
                                                         std::shared_ptr<MountApprover> approver) {
  return std::make_shared<LibpodCreate>(std::move(rewriters), std::move(approver));
}

}  // namespace norvak::proxy
