/*
 * Runs a frontend's build function against the engine. New pings the engine, settles two
 * capability sets and hands back a client; Run passes that client to the function and reports the
 * outcome. Solve turns the engine's replies into references, which call back through the client
 * that made them. The capability sets choose between newer and older forms of a call, and since
 * Supports returns an error, a true value means that the capability is missing. An engine without
 * "return" gets the result by a second, final sending of the solve request recorded for its ref.
 */
#include "buildengine/frontend/gateway/client.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "buildengine/frontend/gateway/container.h"
#include "buildengine/frontend/gateway/pb/caps.h"
#include "buildengine/solver/pb/caps.h"
#include "buildengine/util/engineutil/engineutil.h"
#include "buildengine/util/grpcerrors/grpcerrors.h"
#include "buildengine/util/stack/stack.h"
#include "engineclient/reference/reference.h"

namespace norvak::buildengine::frontend::gateway {

namespace apicaps = util::apicaps;

// Used by New when the engine's pong lists no gateway capabilities.
const std::vector<std::string>& DefaultGatewayCaps() {
  static const std::vector<std::string> caps = {"solve.base", "solve.inlinereturn", "resolveimage", "readfile"};
  return caps;
}

// Used by New when the pong lists no LLB capabilities; Solve checks the caps in a definition
// against the set built from these.
const std::vector<std::string>& DefaultLLBCaps() {
  static const std::vector<std::string> caps = {
      "source.image", "source.local", "source.local.unique", "source.local.sessionid",
      "source.local.includepatterns", "source.local.followpaths", "source.local.excludepatterns",
      "source.local.sharedkeyhint", "source.git", "source.git.keepgitdir", "source.git.fullurl", "source.http",
      "source.http.checksum", "source.http.perm", "soruce.http.uidgid", "source.buildop.llbfilename",
      "exec.meta.base", "exec.meta.proxyenv", "exec.mount.bind", "exec.mount.cache", "exec.mount.cache.sharing",
      "exec.mount.selector", "exec.mount.tmpfs", "exec.mount.secret", "constraints", "platform",
      "meta.ignorecache", "meta.description", "meta.exportcache"};
  return caps;
}

namespace {

// All or nothing: a single entry from the engine switches the defaults off, and the two lists are
// never merged. With an empty list and the four gateway ids, four enabled entries come out.
std::vector<apicaps::APICap> orDefaults(const google::protobuf::RepeatedPtrField<apicaps::APICap>& got,
                                        const std::vector<std::string>& defaults) {
  std::vector<apicaps::APICap> out(got.begin(), got.end());
  if (!out.empty()) return out;
  for (const auto& id : defaults) {
    apicaps::APICap c;
    c.set_id(id);
    c.set_enabled(true);
    out.push_back(c);
  }
  return out;
}

// The definition becomes an op and the op a state; a definition that cannot become an op ends here
// with that error.
base::Result<graph::State> stateOf(const ::pb::Definition& def) {
  auto op = graph::DefinitionOp::New(&def);
  if (!op.ok()) return op.error();
  return graph::NewState(*op);
}

class grpcClient;

// A result that lives in the engine, known here by its id. The id may be empty, since Solve makes
// such a reference from a reply that names no ref. The definition is null unless the engine sent
// one along, and only ToState needs it.
class reference final : public Reference {
 public:
  reference(const grpcClient* c, std::string id, std::shared_ptr<const ::pb::Definition> def)
      : c_(c), id_(std::move(id)), def_(std::move(def)) {}

  base::Error Evaluate(const base::Context& ctx) const override;
  base::Result<std::vector<Stat>> ReadDir(const base::Context& ctx, const ReadDirRequest& req) const override;
  base::Result<std::string> ReadFile(const base::Context& ctx, const ReadRequest& req) const override;
  base::Result<Stat> StatFile(const base::Context& ctx, const StatRequest& req) const override;
  base::Result<graph::State> ToState() const override;

  const std::string& id() const { return id_; }
  const std::shared_ptr<const ::pb::Definition>& def() const { return def_; }

 private:
  // Not owned: the client must outlive its references, because their calls go through its bridge
  // and its capability sets.
  const grpcClient* c_;
  std::string id_;
  std::shared_ptr<const ::pb::Definition> def_;
};

class grpcClient final : public GrpcClient {
 public:
  grpcClient(std::map<std::string, std::string> opts, std::string sessionID, std::string product,
             std::shared_ptr<BridgeClient> c, std::vector<WorkerInfo> workers, apicaps::CapSet caps,
             apicaps::CapSet llbCaps, std::shared_ptr<messageForwarder> execMsgs)
      : client_(std::move(c)),
        opts_(std::move(opts)),
        sessionID_(std::move(sessionID)),
        product_(std::move(product)),
        workers_(std::move(workers)),
        caps_(std::move(caps)),
        llbCaps_(std::move(llbCaps)),
        execMsgs_(std::move(execMsgs)) {}

  // The two capability sets are handed out as pointers into this client, so the options must not
  // be used after it is gone.
  gateway::BuildOpts BuildOpts() const override { return {opts_, sessionID_, workers_, product_, &llbCaps_, &caps_}; }

  base::Result<std::map<std::string, graph::State>> Inputs(const base::Context& ctx) override {
    // Supports returns an error when the capability is missing, and that error goes straight to
    // the caller without a call to the engine.
    if (auto err = caps_.Supports("frontend.inputs")) return err;
    fepb::InputsResponse res;
    if (auto err = client_->Inputs(ctx, {}, &res)) return err;
    std::map<std::string, graph::State> out;
    for (const auto& [name, def] : res.definitions()) {
      auto st = stateOf(def);
      if (!st.ok()) return st.error();
      out.emplace(name, std::move(*st));
    }
    return out;
  }

  base::Result<std::unique_ptr<Container>> NewContainer(const base::Context& ctx,
                                                        const NewContainerRequest& req) override {
    if (auto err = caps_.Supports("gateway.exec")) return err;
    // The id is chosen on this side and not by the engine; the same one goes into the request and
    // into the container object returned.
    const std::string id = util::engineutil::NewID();
    fepb::NewContainerRequest out;
    out.set_containerid(id);
    for (const auto& m : req.Mounts) {
      auto* x = out.add_mounts();
      x->set_dest(m.Dest);
      x->set_selector(m.Selector);
      x->set_readonly(m.Readonly);
      x->set_mounttype(m.MountType);
      if (m.CacheOpt) *x->mutable_cacheopt() = *m.CacheOpt;
      if (m.SecretOpt) *x->mutable_secretopt() = *m.SecretOpt;
      if (m.SSHOpt) *x->mutable_sshopt() = *m.SSHOpt;
      x->set_resultid(m.ResultID);
      // Comes after the plain result id and overwrites it, so a mount that gives both uses the
      // ref.
      if (m.Ref) {
        // Only this class of reference has an id to send. A wrapper around one, or another
        // client's type, is refused before the engine is called.
        auto* r = dynamic_cast<const reference*>(m.Ref.get());
        if (!r) return base::Errorf("unexpected type for reference, got %s", typeid(*m.Ref).name());
        x->set_resultid(r->id());
      }
    }
    util::engineutil::G(ctx).Debugf("|---> NewContainer %s", id);
    out.set_network(req.NetMode);
    if (req.Platform) *out.mutable_platform() = *req.Platform;
    if (req.Constraints) *out.mutable_constraints() = *req.Constraints;
    for (const auto& h : req.ExtraHosts) *out.add_extrahosts() = h;
    out.set_hostname(req.Hostname);
    fepb::NewContainerResponse res;
    if (auto err = client_->NewContainer(ctx, out, &res)) return err;
    // Started only once the engine has accepted the container. The container shares this forwarder
    // with the others made by the client, and Run releases it.
    if (auto err = execMsgs_->Start()) return err;
    return newContainer(client_, &caps_, id, execMsgs_);
  }

  base::Result<ResolvedImageConfig> ResolveImageConfig(const base::Context& ctx, const std::string& ref,
                                                       const Opt& opt) override {
    // The negated error means that the engine does have the source resolver; the request built
    // below is for engines that lack it.
    if (!caps_.Supports("source.metaresolver")) return viaSourceMetadata(ctx, ref, opt);
    fepb::ResolveImageConfigRequest req;
    req.set_ref(ref);
    if (opt.Platform) *req.mutable_platform() = *opt.Platform;
    req.set_logname(opt.LogName);
    for (const auto& p : opt.SourcePolicies) *req.add_sourcepolicies() = p;
    if (opt.ImageOpt) {
      req.set_resolvemode(opt.ImageOpt->ResolveMode);
      req.set_resolvertype(0);
    }
    // Runs after the image options, so with both given the resolver type ends as 1 and the session
    // and store go along.
    if (opt.OCILayoutOpt) {
      req.set_resolvertype(1);
      req.set_sessionid(opt.OCILayoutOpt->Store.SessionID);
      req.set_storeid(opt.OCILayoutOpt->Store.StoreID);
    }
    fepb::ResolveImageConfigResponse res;
    if (auto err = client_->ResolveImageConfig(ctx, req, &res)) return err;
    // When the reply names no ref, the caller gets back the one it asked for.
    return ResolvedImageConfig{res.ref().empty() ? ref : res.ref(), res.digest(), res.config()};
  }

  // With the resolver capability the engine answers for the source op as it stands. Without it
  // only the two image schemes can be looked up, through the image config call, and the caller's
  // op is then rewritten.
  base::Result<MetaResponse> ResolveSourceMetadata(const base::Context& ctx, ::pb::SourceOp* op,
                                                   const Opt& opt) override {
    if (!caps_.Supports("source.metaresolver")) {
      fepb::ResolveSourceMetaRequest req;
      *req.mutable_source() = *op;
      fillMeta(req, opt);
      fepb::ResolveSourceMetaResponse res;
      if (auto err = client_->ResolveSourceMeta(ctx, req, &res)) return err;
      MetaResponse out{res.source(), std::nullopt};
      if (res.has_image()) out.Image = ResolveImageResponse{res.image().digest(), res.image().config()};
      return out;
    }
    // ResolveImageConfig cannot lead back here through the source resolver, because it tests the
    // same capability and finds it missing too.
    for (const char* prefix : {"norvak-image://", "oci-layout://"}) {
      const std::string& id = op->identifier();
      if (id.rfind(prefix, 0) != 0) continue;
      auto r = ResolveImageConfig(ctx, id.substr(std::string_view(prefix).size()), opt);
      if (!r.ok()) return r.error();
      // Writes the ref that came back into the caller's own op, behind the same scheme. The branch
      // for newer engines leaves op untouched and returns the engine's source instead.
      op->set_identifier(prefix + r->Ref);
      return MetaResponse{*op, ResolveImageResponse{r->Digest, r->Config}};
    }
    // Any other scheme comes back as given, with no image and no call made.
    return MetaResponse{*op, std::nullopt};
  }

  // Checks the definition, fills in cache options, sends the request and wraps the ids in the
  // reply as references. creq is changed along the way, so a caller that uses it again will find
  // the added options in it.
  base::Result<ResultPtr> Solve(const base::Context& ctx, SolveRequest& creq) override {
    // Settled before the engine is called: one unsupported cap anywhere in the definition fails
    // the whole solve.
    if (creq.Definition) {
      for (const auto& [_, md] : creq.Definition->metadata()) {
        for (const auto& [cap, __] : md.caps()) {
          if (auto err = llbCaps_.Supports(cap)) return err;
        }
      }
    }
    // The client's own cache options are passed on to the solve. A key that the caller has set
    // wins, even with an empty value, because only its presence is tested.
    for (const char* key : {"cache-imports", "cache-from"}) {
      if (creq.FrontendOpt && creq.FrontendOpt->count(key)) continue;
      auto it = opts_.find(key);
      if (it == opts_.end()) continue;
      if (!creq.FrontendOpt) creq.FrontendOpt.emplace();
      (*creq.FrontendOpt)[key] = it->second;
    }
    fepb::SolveRequest req;
    if (creq.Definition) *req.mutable_definition() = *creq.Definition;
    req.set_frontend(creq.Frontend);
    if (creq.FrontendOpt) req.mutable_frontendopt()->insert(creq.FrontendOpt->begin(), creq.FrontendOpt->end());
    for (const auto& [name, def] : creq.FrontendInputs) (*req.mutable_frontendinputs())[name] = def;
    for (const auto& e : creq.CacheImports) {
      auto* x = req.add_cacheimports();
      x->set_type(e.Type);
      x->mutable_attrs()->insert(e.Attrs.begin(), e.Attrs.end());
    }
    for (const auto& p : creq.SourcePolicies) *req.add_sourcepolicies() = p;
    req.set_allowresultreturn(true);
    req.set_allowresultarrayref(true);
    // Sent only to an engine without "return"; inlineReturn later puts the real metadata into this
    // field of the recorded request.
    if (caps_.Supports("return")) req.set_exporterattr("{}");
    // True when the engine can evaluate as part of the solve. Otherwise the request says nothing
    // about it and the stat calls at the end do the work.
    const bool engineEvaluates = !caps_.Supports("gateway.solve.evaluate");
    if (creq.Evaluate && engineEvaluates) req.set_evaluate(true);

    fepb::SolveResponse res;
    if (auto err = client_->Solve(ctx, req, &res)) return err;
    auto out = std::make_shared<gateway::Result<RefPtr>>();
    if (res.has_result()) {
      const auto& r = res.result();
      out->Metadata.emplace(r.metadata().begin(), r.metadata().end());
      // An empty id stands for no result, so the caller gets a null ref and not a reference that
      // names nothing.
      auto refOf = [&](const fepb::Ref& ref) -> RefPtr {
        if (ref.id().empty()) return nullptr;
        auto def = ref.has_def() ? std::make_shared<const ::pb::Definition>(ref.def()) : nullptr;
        return std::make_shared<reference>(this, ref.id(), std::move(def));
      };
      // The two deprecated forms carry bare ids. References made from them have no definition, so
      // ToState fails on them while file access by id still goes to the engine.
      switch (r.result_case()) {
        case fepb::Result::kRefs:
          for (const auto& [name, ref] : r.refs().refs()) out->AddRef(name, refOf(ref));
          break;
        case fepb::Result::kRef:
          out->Ref = refOf(r.ref());
          break;
        case fepb::Result::kRefsDeprecated:
          for (const auto& [name, id] : r.refsdeprecated().refs()) {
            out->AddRef(name, id.empty() ? nullptr : std::make_shared<reference>(this, id, nullptr));
          }
          break;
        case fepb::Result::kRefDeprecated:
          if (!r.refdeprecated().empty()) out->Ref = std::make_shared<reference>(this, r.refdeprecated(), nullptr);
          break;
        default:
          break;
      }
      for (const auto& [name, list] : r.attestations()) {
        for (const auto& a : list.attestation()) {
          auto att = AttestationFromPB<RefPtr>(&a);
          if (!att.ok()) return att.error();
          // Set here because making a reference takes this client, which the converter is not
          // given.
          att->Ref = refOf(a.ref());
          out->AddAttestation(name, std::move(*att));
        }
      }
    } else {
      // Kept so that inlineReturn can send the same request again as the final one. Refs that
      // arrive inside a result are not recorded, so requestForRef does not find them.
      if (!res.ref().empty()) requests_[res.ref()] = req;
      // Never null here, even when the id is empty; requestForRef treats an empty id like a null
      // ref.
      out->Ref = std::make_shared<reference>(this, res.ref(), nullptr);
    }
    // Asking for "." in each ref obliges the engine to produce the result before it can answer. A
    // failure is returned in place of the result, just as if the solve itself had failed.
    if (creq.Evaluate && !engineEvaluates) {
      if (auto err = out->EachRef([&](const RefPtr& r) {
            auto st = r->StatFile(ctx, {"."});
            return st.ok() ? base::Error() : st.error();
          })) {
        return err;
      }
    }
    return out;
  }

  base::Error Warn(const base::Context& ctx, const std::string& dgst, const std::string& msg,
                   const WarnOpts& opts) override {
    fepb::WarnRequest req;
    req.set_digest(dgst);
    req.set_level(opts.Level);
    req.set_short_(msg);
    for (const auto& d : opts.Detail) req.add_detail(d);
    req.set_url(opts.URL);
    if (opts.SourceInfo) *req.mutable_info() = *opts.SourceInfo;
    for (const auto& r : opts.Range) *req.add_ranges() = r;
    fepb::WarnResponse res;
    return client_->Warn(ctx, req, &res);
  }

  base::Error Run(const base::Context& ctx, const BuildFunc& f) override;

  BridgeClient& bridge() const { return *client_; }
  const apicaps::CapSet& caps() const { return caps_; }

 private:
  template <typename Req>
  static void fillMeta(Req& req, const Opt& opt) {
    if (opt.Platform) *req.mutable_platform() = *opt.Platform;
    req.set_logname(opt.LogName);
    for (const auto& p : opt.SourcePolicies) *req.add_sourcepolicies() = p;
  }

  // Asks the source resolver for what is really an image question and turns the answer back into a
  // bare ref, a digest and a config.
  base::Result<ResolvedImageConfig> viaSourceMetadata(const base::Context& ctx, const std::string& ref,
                                                      const Opt& opt) {
    fepb::ResolveSourceMetaRequest req;
    auto* op = req.mutable_source();
    op->set_identifier("norvak-image://" + ref);
    // Replaces the image identifier set just above. The layout form needs the full normalized
    // name, and a ref that does not parse fails before any call. The session and store ids travel
    // as attributes of the op.
    if (opt.OCILayoutOpt) {
      auto full = engineclient::reference::ParseNormalizedNamed(ref);
      if (!full.ok()) return full.error();
      op->set_identifier("oci-layout://" + full->String());
      (*op->mutable_attrs())["oci.session"] = opt.OCILayoutOpt->Store.SessionID;
      (*op->mutable_attrs())["oci.store"] = opt.OCILayoutOpt->Store.StoreID;
    }
    fillMeta(req, opt);
    fepb::ResolveSourceMetaResponse res;
    if (auto err = client_->ResolveSourceMeta(ctx, req, &res)) return err;
    // The answer may describe another source than the one asked for. With no image there is no
    // digest or config to give, so the error holds both the ref asked for and the identifier that
    // came back.
    if (!res.has_image()) {
      return base::Error(std::make_shared<util::engineutil::ResolveToNonImageError>(ref, res.source().identifier()));
    }
    std::string id = res.source().identifier();
    for (const char* prefix : {"norvak-image://", "oci-layout://"}) {
      if (id.rfind(prefix, 0) == 0) id = id.substr(std::string_view(prefix).size());
    }
    return ResolvedImageConfig{id, res.image().digest(), res.image().config()};
  }

  // Finds the solve request that produced a ref, as a copy. A null ref and an empty id both stand
  // for an empty result and give a request whose definition is present but has nothing in it.
  base::Result<fepb::SolveRequest> requestForRef(const RefPtr& ref) const {
    fepb::SolveRequest empty;
    empty.mutable_definition();
    if (!ref) return empty;
    auto* r = dynamic_cast<const reference*>(ref.get());
    if (!r) return base::Errorf("return reference has invalid type %s", typeid(*ref).name());
    if (r->id().empty()) return empty;
    auto it = requests_.find(r->id());
    if (it == requests_.end()) return base::Errorf("did not find request for return reference %s", r->id());
    return it->second;
  }

  base::Error inlineReturn(const base::Context& ctx, const ResultPtr& res);
  base::Error exportReturn(const base::Context& ctx, const ResultPtr& res, base::Error outcome);

  std::shared_ptr<BridgeClient> client_;
  std::map<std::string, std::string> opts_;
  std::string sessionID_;
  std::string product_;
  std::vector<WorkerInfo> workers_;
  apicaps::CapSet caps_;
  apicaps::CapSet llbCaps_;
  // Solve requests by the ref id they produced. Entries are only added, so each ref from a plain
  // reply can be returned for as long as the client lives.
  std::map<std::string, fepb::SolveRequest> requests_;
  std::shared_ptr<messageForwarder> execMsgs_;
};

base::Error reference::Evaluate(const base::Context& ctx) const {
  fepb::EvaluateRequest req;
  req.set_ref(id_);
  fepb::EvaluateResponse res;
  return c_->bridge().Evaluate(ctx, req, &res);
}

base::Result<std::vector<Stat>> reference::ReadDir(const base::Context& ctx, const ReadDirRequest& r) const {
  if (auto err = c_->caps().Supports("readdir")) return err;
  fepb::ReadDirRequest req;
  req.set_ref(id_);
  req.set_dirpath(r.Path);
  req.set_includepattern(r.IncludePattern);
  fepb::ReadDirResponse res;
  if (auto err = c_->bridge().ReadDir(ctx, req, &res)) return err;
  return std::vector<Stat>(res.entries().begin(), res.entries().end());
}

base::Result<std::string> reference::ReadFile(const base::Context& ctx, const ReadRequest& r) const {
  fepb::ReadFileRequest req;
  req.set_ref(id_);
  req.set_filepath(r.Filename);
  // Without a range the field stays absent from the message, which differs from a range of offset
  // 0 and length 0.
  if (r.Range) {
    req.mutable_range()->set_offset(r.Range->Offset);
    req.mutable_range()->set_length(r.Range->Length);
  }
  fepb::ReadFileResponse res;
  if (auto err = c_->bridge().ReadFile(ctx, req, &res)) return err;
  // The reply is local and about to go, so the content is moved out and a large file is not
  // copied.
  return std::move(*res.mutable_data());
}

base::Result<Stat> reference::StatFile(const base::Context& ctx, const StatRequest& r) const {
  if (auto err = c_->caps().Supports("statfile")) return err;
  fepb::StatFileRequest req;
  req.set_ref(id_);
  req.set_path(r.Path);
  fepb::StatFileResponse res;
  if (auto err = c_->bridge().StatFile(ctx, req, &res)) return err;
  return res.stat();
}

base::Result<graph::State> reference::ToState() const {
  if (auto err = c_->caps().Supports("reference.output")) return err;
  // Normal for references built from a bare id, not only a sign of a faulty engine.
  if (!def_) return base::Error::New("gateway did not return reference with definition");
  return stateOf(*def_);
}

// Calls the build function, returns its result in the form the engine understands and releases the
// exec forwarder. The first failure is kept, and later steps run or are skipped depending on it.
base::Error grpcClient::Run(const base::Context& ctx, const BuildFunc& f) {
  const bool exportMode = !caps_.Supports("return");
  ResultPtr res;
  base::Error outcome;
  auto r = f(ctx, *this);
  if (!r.ok()) {
    outcome = r.error();
  } else {
    res = *r;
  }
  // Supports doubles as the outcome here: an error if the engine cannot take a map of refs,
  // nothing if it can. A map with a single entry is not checked.
  if (!outcome && res && res->Refs && res->Refs->size() > 1) outcome = caps_.Supports("returnmap");
  if (!outcome && res && !exportMode) outcome = inlineReturn(ctx, res);
  // Released whether or not the build failed; its own error counts only when nothing went wrong
  // before.
  if (auto err = execMsgs_->Release(); err && !outcome) outcome = err;
  // Comes last and runs after a failure too, since this call is how the engine learns of it. A
  // release error is therefore part of what is sent. Without "return", a failure goes only to
  // Run's caller.
  if (exportMode) outcome = exportReturn(ctx, res, outcome);
  return outcome;
}

// The older way to return: the request that made the ref is solved once more, marked final and
// carrying the metadata as JSON.
base::Error grpcClient::inlineReturn(const base::Context& ctx, const ResultPtr& res) {
  std::map<std::string, std::string> md;
  if (res->Metadata) {
    // Metadata values can hold any bytes, which JSON strings cannot, so they are sent as base64
    // text.
    for (const auto& [k, v] : *res->Metadata) md[k] = base::Base64Encode(v);
  }
  auto j = base::json::Marshal(md);
  if (!j.ok()) return base::Wrap(j.error(), "failed to marshal return metadata");
  auto req = requestForRef(res->Ref);
  if (!req.ok()) return base::Wrap(req.error(), "failed to find return ref");
  // This changes the copy from requestForRef; the recorded request stays as it was first sent.
  req->set_final(true);
  req->set_exporterattr(*j);
  fepb::SolveResponse out;
  if (auto err = client_->Solve(ctx, *req, &out)) return base::Wrap(err, "failed to solve");
  return {};
}

// Sends either the converted result or an error, never both, and returns the failure that the
// engine was told of. If nothing else failed, a failure of the Return call itself is returned.
base::Error grpcClient::exportReturn(const base::Context& ctx, const ResultPtr& given, base::Error outcome) {
  fepb::ReturnRequest req;
  if (!outcome) {
    // A build function may succeed without a result; an empty one is sent in its place.
    auto res = given ? given : std::make_shared<gateway::Result<RefPtr>>();
    fepb::Result pbRes;
    if (res->Metadata) pbRes.mutable_metadata()->insert(res->Metadata->begin(), res->Metadata->end());
    const bool refArray = !caps_.Supports("proto.refarray");
    auto convertRef = [&](const RefPtr& ref) -> base::Result<fepb::Ref> {
      fepb::Ref out;
      // A null ref becomes a message with an empty id, the same form that Solve reads back as
      // null.
      if (!ref) return out;
      auto* r = dynamic_cast<const reference*>(ref.get());
      if (!r) return base::Errorf("invalid return reference type %s", typeid(*ref).name());
      out.set_id(r->id());
      if (r->def()) *out.mutable_def() = *r->def();
      return out;
    };
    if (res->Refs) {
      // Touching the field selects it, so a map without entries still arrives as a map and not as
      // a result with nothing chosen.
      if (refArray) pbRes.mutable_refs();
      if (!refArray) pbRes.mutable_refsdeprecated();
      for (const auto& [name, ref] : *res->Refs) {
        auto pr = convertRef(ref);
        if (!pr.ok()) {
          // The loop goes on after a ref that cannot be converted, so with several bad ones the
          // last error is reported. The half-filled result is then not sent.
          outcome = pr.error();
          continue;
        }
        // The newer form carries id and definition; the older one has room for the id alone, so
        // the definition is left out.
        if (refArray) {
          (*pbRes.mutable_refs()->mutable_refs())[name] = *pr;
        } else {
          (*pbRes.mutable_refsdeprecated()->mutable_refs())[name] = pr->id();
        }
      }
    } else {
      auto pr = convertRef(res->Ref);
      if (!pr.ok()) {
        outcome = pr.error();
      } else if (refArray) {
        *pbRes.mutable_ref() = *pr;
      } else {
        pbRes.set_refdeprecated(pr->id());
      }
    }
    if (res->Attestations) {
      // Attestations carry a full ref message whichever form was chosen for the refs above.
      for (const auto& [name, list] : *res->Attestations) {
        for (const auto& a : list) {
          auto pa = AttestationToPB(a);
          if (!pa.ok()) {
            outcome = pa.error();
            continue;
          }
          auto pr = convertRef(a.Ref);
          if (!pr.ok()) {
            outcome = pr.error();
            continue;
          }
          *pa->mutable_ref() = *pr;
          *(*pbRes.mutable_attestations())[name].add_attestation() = *pa;
        }
      }
    }
    // A conversion error found above leaves the result out of the request.
    if (!outcome) *req.mutable_result() = std::move(pbRes);
  }
  // Tested anew and not written as an else, because converting the result may have set an error
  // that has to be sent as well.
  if (outcome) {
    auto st = util::grpcerrors::ToStatus(util::grpcerrors::ToGRPC(ctx, outcome));
    req.mutable_error()->set_code(static_cast<int>(st.error_code()));
    req.mutable_error()->set_message(st.error_message());
    google::rpc::Status details;
    // gRPC carries error details as a serialized google.rpc.Status. Only its list of details is
    // taken, as code and message are already set; bytes that do not parse leave the error without
    // details.
    if (details.ParseFromString(st.error_details())) {
      *req.mutable_error()->mutable_details() = details.details();
    }
  }
  fepb::ReturnResponse out;
  if (auto err = client_->Return(ctx, req, &out); err && !outcome) return err;
  return outcome;
}

}  // namespace

// Makes a client only if the engine answers the ping, so its capabilities are settled before the
// first call.
base::Result<std::unique_ptr<GrpcClient>> New(const base::Context& ctx, std::map<std::string, std::string> opts,
                                              std::string sessionID, std::string product,
                                              std::shared_ptr<BridgeClient> c, std::vector<WorkerInfo> workers) {
  auto [callCtx, cancel] = base::WithCancelCause(ctx);
  // Ends callCtx on every way out, early returns included, and gives the reason as a cancel. Being
  // declared before the timeout's guard, it runs after it.
  struct onReturn {
    base::CancelCauseFunc cancel;
    ~onReturn() { cancel(util::stack::Enable(base::ErrCanceled)); }
  } done{cancel};
  // The engine has 15 seconds to answer, or less if the caller's context ends sooner.
  auto [pingCtx, stopPing] = base::WithTimeout(callCtx, std::chrono::seconds(15));
  base::ScopedCancel stop(stopPing);
  fepb::PongResponse pong;
  if (auto err = c->Ping(pingCtx, {}, &pong)) return err;
  // Gateway and LLB capabilities fall back separately: a pong may fill one list and leave the
  // other to the defaults.
  auto caps = pb::Caps().CapSet(orDefaults(pong.frontendapicaps(), DefaultGatewayCaps()));
  auto llbCaps = solver::pb::Caps().CapSet(orDefaults(pong.llbcaps(), DefaultLLBCaps()));
  // Built on ctx and not on callCtx, which ends when New returns and would take the forwarder with
  // it. It also has to be made before c is moved into the client.
  auto fwd = newMessageForwarder(ctx, c);
  return std::unique_ptr<GrpcClient>(std::make_unique<grpcClient>(std::move(opts), std::move(sessionID),
                                                                  std::move(product), std::move(c), std::move(workers),
                                                                  std::move(caps), std::move(llbCaps), std::move(fwd)));
}

// Gives the state of the frontend that is running, read from its metadata file. No such file is a
// normal case and gives an empty optional, not an error.
base::Result<std::optional<graph::State>> CurrentFrontend() {
  struct stat st;
  if (::stat(kFrontendMetadataFile, &st) != 0) return std::optional<graph::State>();
  std::ifstream in(kFrontendMetadataFile, std::ios::binary);
  // The stat succeeded, so a file that cannot be opened now is reported as an error and not as
  // absent.
  if (!in) return base::Errorf("open %s: %s", kFrontendMetadataFile, std::strerror(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  ::pb::Definition def;
  // The file holds a serialized definition, hence the binary open above; content that does not
  // parse is an error that names the file.
  if (!def.ParseFromString(ss.str())) return base::Errorf("failed to parse %s", kFrontendMetadataFile);
  auto s = stateOf(def);
  if (!s.ok()) return s.error();
  return std::optional<graph::State>(std::move(*s));
}

}  // namespace norvak::buildengine::frontend::gateway
