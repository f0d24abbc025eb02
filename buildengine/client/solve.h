// One build on one node, seen through: the graph or frontend is sent with its exports, the
// client session the engine calls back into runs beside it, and the build's status streams
// back to the caller.
//
//   base::Channel<SolveStatus> ch(0);
//   std::thread show([&] { while (auto s = ch.Receive()) ...; });
//   auto res = Solve(c, ctx, def, opt, &ch);   // closes ch on every path
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/result.h"
#include "buildengine/client/cacheopts.h"
#include "buildengine/client/client.h"
#include "buildengine/client/graph/graph.h"
#include "buildengine/client/solvestatus.h"
#include "buildengine/session/content/store.h"
#include "buildengine/session/dirsync/dirsync.h"
#include "buildengine/session/filesync.h"
#include "buildengine/session/session.h"

namespace tavro::craftmill::v1::sourcepolicy {
class Policy;
}

namespace norvak::buildengine::client {

struct ExportEntry {
  std::string Type;
  std::map<std::string, std::string> Attrs;
  // The writer of a single-file export.
  session::FileOutputFunc Output;
  // A local folder that receives a folder export.
  std::string OutputDir;
};

struct SolveOpt {
  // In order; an entry's position is its exporter's identifier.
  std::vector<ExportEntry> Exports;
  // Local folders the engine may read, by name.
  std::map<std::string, std::string> LocalDirs;
  // Local folder trees given ready-made, by name.
  std::map<std::string, session::dirsync::FS> LocalMounts;
  // Content stores the engine may use, offered as "oci:" and the name.
  std::map<std::string, std::shared_ptr<session::content::Store>> OCIStores;
  // The shared key of a new session.
  std::string SharedKey;
  std::string Frontend;
  std::map<std::string, std::string> FrontendAttrs;
  std::map<std::string, graph::State> FrontendInputs;
  std::vector<CacheOptionsEntry> CacheExports;
  std::vector<CacheOptionsEntry> CacheImports;
  // Further services offered on the session.
  std::vector<std::shared_ptr<session::Attachable>> Session;
  std::vector<std::string> AllowedEntitlements;
  std::shared_ptr<session::Session> SharedSession;
  // The shared session is set up and running already: it is neither changed, run nor closed.
  bool SessionPreInitialized = false;
  bool Internal = false;
  std::shared_ptr<const tavro::craftmill::v1::sourcepolicy::Policy> SourcePolicy;
  // The build's identifier; a new one when empty.
  std::string Ref;
};

struct SolveResponse {
  std::map<std::string, std::string> ExporterResponse;
};

// The frontend callback of a client-side build: given the build's identifier, its session and
// the frontend attributes sent.
using runGatewayCB = std::function<base::Error(const base::Context& ctx, const std::string& ref,
                                               const std::shared_ptr<session::Session>& s,
                                               const std::map<std::string, std::string>& frontendAttrs)>;

// Exactly one of def and opt.Frontend. statusChan, when given, gets every status record and
// is closed when Solve returns; its receiver must keep taking until then.
base::Result<SolveResponse> Solve(const Client& c, const base::Context& ctx,
                                  const std::shared_ptr<const graph::Definition>& def, const SolveOpt& opt,
                                  base::Channel<SolveStatus>* statusChan);

// Solve's body, which Build shares with a callback instead of a definition; never closes
// statusChan.
base::Result<SolveResponse> solve(const Client& c, const base::Context& ctx,
                                  const std::shared_ptr<const graph::Definition>& def, const runGatewayCB& cb,
                                  const SolveOpt& opt, base::Channel<SolveStatus>* statusChan);

// LocalMounts and LocalDirs together, by name.
base::Result<std::map<std::string, session::dirsync::FS>> prepareMounts(const SolveOpt& opt);

// The local folders the engine is offered: those the definition's local sources name (each
// must be given), or every given one for a build without a definition; each shows its entries
// as owned by user and group 0.
base::Result<std::shared_ptr<session::StaticDirSource>> prepareSyncedFiles(
    const graph::Definition* def, const std::map<std::string, session::dirsync::FS>& mounts);

// After the engine exported: the cache manifest into each local cache folder's index under
// its tag, and the image into each exported layout's index under its names ("latest" when the
// engine named none).
base::Error updateIndexes(const SolveResponse& res, const std::map<std::string, std::string>& cacheDirs,
                          const std::vector<std::string>& exportDirs);

// How long the status stream may outlive the solve call.
inline constexpr auto kStatusCut = std::chrono::seconds(3);

}  // namespace norvak::buildengine::client
