// A solve runs up to four tasks in one group: the session, the solve call, a frontend callback
// and the status stream. The session and the status stream live on a context of their own, so
// that a failed or cancelled build still drains the status the engine has for it; that context
// ends a few seconds after the solve call does.
#include "buildengine/client/solve.h"

#include <grpcpp/grpcpp.h>

#include <filesystem>

#include "base/strings.h"
#include "base/sync.h"
#include "buildengine/client/ociindex/ociindex.h"
#include "buildengine/session/contentstore/contentstore.h"
#include "buildengine/util/grpccall/grpccall.h"
#include "buildengine/client/grpchijack.h"
#include "buildengine/solver/pb/ops.pb.h"
#include "buildengine/util/engineutil/engineutil.h"
#include "buildengine/util/grpcerrors/grpcerrors.h"

namespace norvak::buildengine::client {

using util::grpccall::callContext;

namespace v1 = tavro::craftmill::v1;
namespace grpcerrors = util::grpcerrors;

base::Result<SolveResponse> Client::Solve(const base::Context& ctx, const std::shared_ptr<const graph::Definition>& def,
                                          const SolveOpt& opt, base::Channel<SolveStatus>* statusChan) const {
  return client::Solve(*this, ctx, def, opt, statusChan);
}

// Takes either a frontend or a definition, not both and not neither. The channel is closed on each
// way out, the two argument errors included, so a receiver that reads until the close does not
// hang; by then solve has waited for the task that sends on it.
base::Result<SolveResponse> Solve(const Client& c, const base::Context& ctx,
                                  const std::shared_ptr<const graph::Definition>& def, const SolveOpt& opt,
                                  base::Channel<SolveStatus>* statusChan) {
  struct closer {
    base::Channel<SolveStatus>* ch;
    ~closer() {
      if (ch) ch->Close();
    }
  } closeOnReturn{statusChan};
  if (opt.Frontend.empty() && !def) return base::Error::New("invalid empty definition");
  if (!opt.Frontend.empty() && def) return base::Errorf("invalid definition for frontend %s", opt.Frontend);
  return solve(c, ctx, def, nullptr, opt, statusChan);
}

base::Result<std::map<std::string, session::dirsync::FS>> prepareMounts(const SolveOpt& opt) {
  std::map<std::string, session::dirsync::FS> mounts = opt.LocalMounts;
  for (const auto& [name, path] : opt.LocalDirs) {
    auto fs = session::dirsync::NewFS(path);
    if (!fs.ok()) return fs.error();
    // Without this check emplace would keep the mount already there and drop the folder without a
    // word.
    if (mounts.count(name)) return base::Errorf("local mount %s already exists", name);
    mounts.emplace(name, std::move(*fs));
  }
  return mounts;
}

// Chooses which mounts the session offers. Without a definition nothing here tells which ones the
// build will ask for, so all are offered. With one, only those named by its local sources are, and
// a name without a mount fails here, before anything is sent.
base::Result<std::shared_ptr<session::StaticDirSource>> prepareSyncedFiles(
    const graph::Definition* def, const std::map<std::string, session::dirsync::FS>& mounts) {
  std::map<std::string, session::dirsync::FS> offered;
  // Each entry is presented as owned by user and group 0, so the ids of the local account do not
  // reach the engine.
  auto resetOwner = [](session::dirsync::FS fs) {
    return session::dirsync::WithFilter(std::move(fs), [](session::dirsync::Stat& st) {
      st.set_uid(0);
      st.set_gid(0);
      return true;
    });
  };
  if (!def) {
    for (const auto& [name, fs] : mounts) offered.emplace(name, resetOwner(fs));
    return std::make_shared<session::StaticDirSource>(std::move(offered));
  }
  static constexpr std::string_view kLocal = "local://";
  for (const auto& bytes : def->Def) {
    ::pb::Op op;
    if (!op.ParseFromString(bytes)) {
      return base::Wrap(base::Error::New("proto: cannot parse invalid wire-format data"),
                        "failed to parse graph proto op");
    }
    if (!op.has_source()) continue;
    const std::string& id = op.source().identifier();
    if (id.compare(0, kLocal.size(), kLocal) != 0) continue;
    std::string name = id.substr(kLocal.size());
    auto it = mounts.find(name);
    if (it == mounts.end()) return base::Errorf("local directory %s not enabled", name);
    // Two sources may use one name: emplace keeps the first, which wraps the same mount.
    offered.emplace(name, resetOwner(it->second));
  }
  return std::make_shared<session::StaticDirSource>(std::move(offered));
}

namespace {

// Which outputs an exporter type takes: a file writer, a folder, either, or neither.
struct outputRule {
  // ruleOf fills these by position, so their order must match its lists.
  bool fileRequired = false, fileOptional = false, dirSupported = false, dirRequired = false;
};

outputRule ruleOf(const std::string& type) {
  if (type == "local") return {false, false, true, true};
  if (type == "tar") return {true, false, false, false};
  if (type == "oci" || type == "norvak") return {false, true, true, false};
  // A type not listed takes neither output and requires none, so checkExport refuses a writer or a
  // folder for it and accepts the entry without them.
  return {};
}

// Checks one export against its type's rule before the session starts. The test for both outputs
// comes first because for "oci" and "norvak" each output alone would pass the later ones. A "tar"
// export with only a folder fails on the unsupported folder, before the missing writer is looked
// at.
base::Error checkExport(const ExportEntry& e) {
  auto r = ruleOf(e.Type);
  const bool fileSupported = r.fileRequired || r.fileOptional;
  if (fileSupported && r.dirSupported && e.Output && !e.OutputDir.empty()) {
    return base::Errorf("both file and directory output is not supported by %s exporter", e.Type);
  }
  if (e.Output && !fileSupported) return base::Errorf("output file writer is not supported by %s exporter", e.Type);
  if (!e.OutputDir.empty() && !r.dirSupported) {
    return base::Errorf("output directory is not supported by %s exporter", e.Type);
  }
  if (r.fileRequired && !e.Output) return base::Errorf("output file writer is required for %s exporter", e.Type);
  if (r.dirRequired && e.OutputDir.empty()) {
    return base::Errorf("output directory is required for %s exporter", e.Type);
  }
  return {};
}

}  // namespace

// Prepares the mounts, session and cache, starts the tasks, waits for them all and then updates
// the local indexes. Errors in the options return before the first task starts. The tasks refer to
// locals of this function, so once one is running there must be no return before group.Wait.
base::Result<SolveResponse> solve(const Client& c, const base::Context& ctx,
                                  const std::shared_ptr<const graph::Definition>& def, const runGatewayCB& cb,
                                  const SolveOpt& opt, base::Channel<SolveStatus>* statusChan) {
  if (def && cb) return base::Error::New("invalid with def and cb");
  auto mounts = prepareMounts(opt);
  if (!mounts.ok()) return mounts.error();
  auto synced = prepareSyncedFiles(def.get(), *mounts);
  if (!synced.ok()) return synced.error();
  // The solve request, the frontend callback and the status request all carry this one id, which
  // is how the status stream finds its build.
  const std::string ref = opt.Ref.empty() ? util::engineutil::NewID() : opt.Ref;

  base::ErrGroup group(ctx);
  auto [statusCtx, cancelStatus] = base::WithCancelCause(base::Context::Background());
  // Ends the status context on each return, also an early one, so that a session made on it does
  // not outlive the call.
  struct statusEnd {
    base::CancelCauseFunc cancel;
    ~statusEnd() { cancel(base::ErrCanceled); }
  } endStatus{cancelStatus};

  std::shared_ptr<session::Session> s = opt.SharedSession;
  if (!s) {
    if (opt.SessionPreInitialized) return base::Error::New("no session provided for preinitialized option");
    s = session::NewSession(statusCtx, opt.SharedKey);
  }

  auto cache = parseCacheOptions(group.context(), !opt.Frontend.empty() || cb != nullptr, opt);
  if (!cache.ok()) return cache.error();

  // Image layouts exported into local folders, in export order, for the index update.
  std::vector<std::string> exportDirs;
  // Skipped for a preinitialized session, which must already have its attachables and be run by
  // its owner. The exports are not checked then, and exportDirs stays empty, so no export folder's
  // index is updated.
  if (!opt.SessionPreInitialized) {
    std::vector<std::shared_ptr<session::Attachable>> allow;
    if (!(*synced)->empty()) allow.push_back(session::NewFSSyncProvider(*synced));
    allow.insert(allow.end(), opt.Session.begin(), opt.Session.end());
    auto contentStores = cache->contentStores;
    // The prefix keeps the caller's names apart from the key "export" used below: a store named
    // "export" becomes "oci:export".
    for (const auto& [name, cs] : opt.OCIStores) contentStores["oci:" + name] = cs;
    std::vector<session::fsSyncTarget> targets;
    // The id given to a sync target is the export's place in opt.Exports. The request lists its
    // exporters in the same order, so the two must be kept in step.
    for (size_t id = 0; id < opt.Exports.size(); ++id) {
      const auto& e = opt.Exports[id];
      if (auto err = checkExport(e)) return err;
      if (e.Output) {
        targets.push_back(session::WithFSSync(static_cast<int64_t>(id), e.Output));
      } else if (!e.OutputDir.empty()) {
        // For these types a folder is an image layout: content goes in through a content store,
        // and the index is written after the build. Other folder exports go through file sync.
        if (e.Type == "oci" || e.Type == "norvak") {
          std::error_code ec;
          std::filesystem::create_directories(e.OutputDir, ec);
          if (ec) return base::Errorf("mkdir %s: %s", e.OutputDir, ec.message());
          std::filesystem::permissions(e.OutputDir, std::filesystem::perms(0755), ec);
          auto cs = session::content::NewLocalStore(e.OutputDir);
          if (!cs.ok()) return cs.error();
          contentStores["export"] = *cs;  // the last such export's
          exportDirs.push_back(e.OutputDir);
        } else {
          targets.push_back(session::WithFSSyncDir(static_cast<int64_t>(id), e.OutputDir));
        }
      }
    }
    if (!contentStores.empty()) allow.push_back(session::contentstore::NewAttachable(std::move(contentStores)));
    if (!targets.empty()) allow.push_back(session::NewFSSyncTarget(targets));
    // The attachables are added before Run starts, so the engine finds them all from the
    // beginning.
    for (const auto& a : allow) s->Allow(a);
    session::Dialer dialer = c.sessionDialer() ? session::Dialer(c.sessionDialer()) : c.Dialer();
    group.Go([s, dialer, statusCtx = statusCtx] { return s->Run(statusCtx, dialer); });
  }

  std::map<std::string, std::string> frontendAttrs = opt.FrontendAttrs;
  // Attributes derived from the cache options win over the caller's attributes of the same key.
  for (const auto& [k, v] : cache->frontendAttrs) frontendAttrs[k] = v;

  // A child of the group's context: it ends with the group's, and the solve task can end it alone
  // to stop the callback.
  auto [solveCtx, cancelSolve] = base::WithCancelCause(group.context());
  // End the status stream kStatusCut after the solve call, if the engine has not by then.
  base::AfterFuncRegistration statusCut;
  // Kept outside the solve task, which sets them as it leaves, because the cut must stay armed
  // while the status task is still draining.
  base::ScopedCancel cutTimer;
  SolveResponse res;
  auto control = std::shared_ptr<api::services::control::ControlClient>(c.ControlClient());
  group.Go([&, solveCtx = solveCtx, cancelSolve = cancelSolve]() -> base::Error {
    // Runs on each return of the task, also when an input fails to marshal and no call is made.
    // Without it the session and the status stream would have nothing to end them, and group.Wait
    // could block for good.
    struct onLeave {
      std::function<void()> fn;
      ~onLeave() { fn(); }
    } leave{[&] {
      // The status stream may outlive the call by a little, to deliver what the engine has left.
      auto [timer, stopTimer] = base::WithTimeout(base::Context::Background(), kStatusCut);
      cutTimer.Reset(stopTimer);
      statusCut = base::AfterFunc(timer, [cancel = cancelStatus] { cancel(base::ErrCanceled); });
      // A preinitialized session belongs to the caller and stays open for further use.
      if (!opt.SessionPreInitialized) {
        util::engineutil::G(ctx).Debug("stopping session");
        s->Close().IgnoreError();  // always succeeds
      }
      // Ends a frontend callback that still runs on solveCtx. The call itself is over: it is
      // declared after this guard and so destroyed before it.
      cancelSolve(base::ErrCanceled);
    }};

    v1::SolveRequest req;
    req.set_ref(ref);
    // There is no definition when a frontend or the callback produces the build.
    if (def) *req.mutable_definition() = def->ToPB();
    for (const auto& [name, st] : opt.FrontendInputs) {
      auto d = st.Marshal(solveCtx);
      if (!d.ok()) return d.error();
      (*req.mutable_frontendinputs())[name] = (*d)->ToPB();
    }
    for (const auto& e : opt.Exports) {
      auto* x = req.add_exporters();
      x->set_type(e.Type);
      x->mutable_attrs()->insert(e.Attrs.begin(), e.Attrs.end());
    }
    // The first export is sent a second time in the older fields, which hold a single exporter;
    // further exports are only in the list.
    if (!opt.Exports.empty()) {
      req.set_exporterdeprecated(opt.Exports[0].Type);
      req.mutable_exporterattrsdeprecated()->insert(opt.Exports[0].Attrs.begin(), opt.Exports[0].Attrs.end());
    }
    // The id through which the engine reaches this session for local files, cache content and
    // export targets.
    req.set_session(s->ID());
    req.set_frontend(opt.Frontend);
    req.mutable_frontendattrs()->insert(frontendAttrs.begin(), frontendAttrs.end());
    *req.mutable_cache() = cache->options;
    for (const auto& e : opt.AllowedEntitlements) req.add_entitlements(e);
    req.set_internal(opt.Internal);
    if (opt.SourcePolicy) *req.mutable_sourcepolicy() = *opt.SourcePolicy;

    v1::SolveResponse out;
    callContext call(solveCtx);
    if (auto err = grpcerrors::UnaryClientInterceptor([&] { return control->Solve(call.get(), req, &out); })) {
      return base::Wrap(err, "failed to solve");
    }
    res.ExporterResponse.insert(out.exporterresponse().begin(), out.exporterresponse().end());
    return {};
  });

  if (cb) {
    group.Go([&, solveCtx = solveCtx, cancelSolve = cancelSolve]() -> base::Error {
      auto err = cb(solveCtx, ref, s, frontendAttrs);
      if (err) {
        // A failed callback gives the solve call up to five seconds to end by itself and report
        // its own error; after that it is cancelled, so that the group does not wait on it.
        if (!solveCtx.WaitFor(std::chrono::seconds(5))) cancelSolve(base::ErrCanceled);
      }
      return err;
    });
  }

  // Runs on statusCtx and not on solveCtx, so a failed solve leaves it time to deliver the last
  // status. It ends when the engine ends the stream or the cut cancels it.
  group.Go([&, statusCtx = statusCtx]() -> base::Error {
    v1::StatusRequest req;
    req.set_ref(ref);
    callContext call(statusCtx);
    std::unique_ptr<grpc::ClientReaderInterface<v1::StatusResponse>> stream;
    if (auto err = grpcerrors::StreamClientInterceptor(statusCtx, [&]() -> base::Error {
          stream = control->Status(call.get(), req);
          return stream ? base::Error() : base::Error::New("status stream not opened");
        })) {
      return base::Wrap(err, "failed to get status");
    }
    for (;;) {
      // A new message each round, since the previous one was handed over to the status that was
      // sent.
      auto resp = std::make_shared<v1::StatusResponse>();
      if (!stream->Read(resp.get())) break;
      // With no channel the stream is still read to its end, so that Finish can give the call's
      // final status.
      if (!statusChan) continue;
      if (auto err = statusChan->Send(NewSolveStatus(std::move(resp)), statusCtx)) {
        // Messages may still be unread here; without the cancel, Finish could wait for an engine
        // that goes on sending.
        call.get()->TryCancel();
        (void)stream->Finish();  // ended here; the reason is the send's
        return base::Wrap(err, "failed to receive status");
      }
    }
    // Read returns false both at a normal end and on a failure; only the status from Finish tells
    // them apart.
    if (auto err = grpcerrors::FromStatus(stream->Finish())) return base::Wrap(err, "failed to receive status");
    return {};
  });

  // res is written by the solve task and is read only after this wait. A failed task returns here,
  // so no index is touched for a failed build.
  if (auto err = group.Wait()) return err;
  if (auto err = updateIndexes(res, cache->storesToUpdate, exportDirs)) return err;
  return res;
}

// Records what the engine reported in the local layouts: the cache manifest under each cache
// folder's tag, and the image descriptor under its names in each export folder. A missing key and
// an empty value both skip their part. The first error stops the update, and folders already done
// keep their new entry.
base::Error updateIndexes(const SolveResponse& res, const std::map<std::string, std::string>& cacheDirs,
                          const std::vector<std::string>& exportDirs) {
  auto get = [&](const char* key) {
    auto it = res.ExporterResponse.find(key);
    return it == res.ExporterResponse.end() ? std::string() : it->second;
  };
  if (const std::string manifest = get("cache.manifest"); !manifest.empty()) {
    ociindex::Descriptor desc;
    if (auto err = base::json::Unmarshal(manifest, desc)) return err;
    for (const auto& [dir, tag] : cacheDirs) {
      if (auto err = ociindex::NewStoreIndex(dir).Put(desc, {ociindex::Tag(tag)})) return err;
    }
  }
  if (const std::string encoded = get("containerimage.descriptor"); !encoded.empty()) {
    // Unlike the cache manifest, which is plain JSON, this descriptor comes as JSON in base64.
    auto raw = base::Base64Decode(encoded);
    if (!raw.ok()) return raw.error();
    ociindex::Descriptor desc;
    if (auto err = base::json::Unmarshal(*raw, desc)) return err;
    std::vector<ociindex::NameOrTag> names;
    if (auto it = res.ExporterResponse.find("image.name"); it != res.ExporterResponse.end()) {
      // "example.com/app:v1,example.com/app:v2" gives two names, and so two entries with the same
      // digest in each folder, with the reference names v1 and v2.
      for (const auto& name : base::Split(it->second, ",")) names.push_back(ociindex::Name(name));
    } else {
      names.push_back(ociindex::Tag("latest"));
    }
    for (const auto& dir : exportDirs) {
      // Put replaces an entry of the same name, so exporting again into a folder does not pile up
      // duplicates.
      if (auto err = ociindex::NewStoreIndex(dir).Put(desc, names)) return err;
    }
  }
  return {};
}

}  // namespace norvak::buildengine::client
