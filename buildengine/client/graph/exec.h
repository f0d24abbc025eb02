// Processes in the build graph: the exec operation with its mounts, the run options that shape
// it and the exec state that a run gives.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "buildengine/client/graph/graph.h"

namespace norvak::buildengine::client::graph {

struct SecretInfo {
  std::string ID;
  std::optional<std::string> Target;  // mounted as a file there
  std::optional<std::string> Env;     // handed to the process in this variable
  int Mode = 0, UID = 0, GID = 0;
  bool Optional = false;
};

struct SSHInfo {
  std::string ID;
  std::string Target;  // the agent's socket path; filled in when marshalled if empty
  int Mode = 0, UID = 0, GID = 0;
  bool Optional = false;
};

struct CDIDeviceInfo {
  std::string Name;
  bool Optional = false;
};

struct ProxyEnv {
  std::string HTTPProxy, HTTPSProxy, FTPProxy, NoProxy, AllProxy;
};

enum class CacheMountSharingMode : int { Shared = 0, Private = 1, Locked = 2 };
enum class MountContentCache : int { Default = 0, On = 1, Off = 2 };

struct TmpfsInfo {
  int64_t Size = 0;  // 0: no size given
};

// One mount of a process; an option edits it before it is added.
struct mount {
  std::string target;
  bool readonly = false;
  std::shared_ptr<const Output> source;
  // What AddMount returned: the operation's own record, or for a read-only mount its source.
  const Output* output = nullptr;
  std::string selector;
  std::string cacheID;
  bool tmpfs = false;
  TmpfsInfo tmpfsOpt;
  CacheMountSharingMode cacheSharing = CacheMountSharingMode::Shared;
  bool noOutput = false;
  MountContentCache contentCache = MountContentCache::Default;
};
using MountOption = std::function<void(mount&)>;

// Ready-made mount options.
MountOption Readonly();
MountOption SourcePath(std::string selector);
MountOption AsPersistentCacheDir(std::string id, CacheMountSharingMode sharing);
MountOption Tmpfs(TmpfsInfo opt = {});
MountOption ForceNoOutput();
MountOption ContentCache(MountContentCache mode);

// The vertex that runs one process over its mounts. Every writable mount that keeps its content
// is an output, numbered in target order.
class ExecOp final : public Vertex {
 public:
  // Use NewExecOp: the operation's outputs share its ownership.
  ExecOp(State base, std::shared_ptr<const ProxyEnv> proxyEnv, Constraints c);

  std::shared_ptr<const graph::Output> AddMount(const std::string& target, std::shared_ptr<const graph::Output> source,
                                                const std::vector<MountOption>& opts = {});
  // The first mount at exactly target; null when none is.
  std::shared_ptr<const graph::Output> GetMount(const std::string& target) const;

  base::Error Validate(const base::Context& ctx, const Constraints& c) const override;
  base::Result<Marshalled> Marshal(const base::Context& ctx, const Constraints& c) const override;
  std::shared_ptr<const graph::Output> Output() const override { return outputOf(*root_); }
  std::vector<std::shared_ptr<const graph::Output>> Inputs() const override;

  // Handed over by the run before the operation is used.
  std::vector<SecretInfo> secrets;
  // Empty targets are filled in when marshalled.
  mutable std::vector<SSHInfo> ssh;
  std::vector<CDIDeviceInfo> cdiDevices;

 private:
  friend std::shared_ptr<ExecOp> NewExecOp(State base, std::shared_ptr<const ProxyEnv> proxyEnv, bool readOnly,
                                           Constraints c);
  void sortMounts() const;
  output::IndexFunc mountIndexFn(const mount* m) const;
  const graph::Output* makeOutput(const mount& m);
  // Outputs of this operation share its ownership; a read-only mount's is its source's.
  std::shared_ptr<const graph::Output> outputOf(const mount& m) const;
  base::Result<Marshalled> marshal(const base::Context& ctx, const Constraints& c) const;
  base::Error validate(const base::Context& ctx, const Constraints& c) const;

  mutable MarshalCache cache_;
  std::shared_ptr<const ProxyEnv> proxyEnv_;
  std::shared_ptr<mount> root_;
  mutable std::vector<std::shared_ptr<mount>> mounts_;
  State base_;
  mutable Constraints constraints_;
  mutable bool isValidated_ = false;
  // Outputs of error mounts and index-function mounts, which this operation holds.
  std::vector<std::unique_ptr<output>> outputs_;
};

std::shared_ptr<ExecOp> NewExecOp(State base, std::shared_ptr<const ProxyEnv> proxyEnv, bool readOnly, Constraints c);

struct MountInfo {
  std::string Target;
  std::shared_ptr<const Output> Source;
  std::vector<MountOption> Opts;
};

// What run options edit before the operation is made.
struct ExecInfo : constraintsWrapper {
  graph::State State;
  std::vector<MountInfo> Mounts;
  bool ReadonlyRootFS = false;
  std::shared_ptr<const graph::ProxyEnv> ProxyEnv;
  std::vector<SecretInfo> Secrets;
  std::vector<SSHInfo> SSH;
  std::vector<CDIDeviceInfo> CDIDevices;
};

// An option of a run: a constraints option, a state option (which changes the process's base
// state alone) or any edit of the record.
class RunOption {
 public:
  RunOption(const ConstraintsOpt& o) : fn_([o](ExecInfo& ei) { o.SetRunOption(ei); }) {}  // NOLINT: an option of either kind is a run option
  RunOption(StateOption o) : fn_([o = std::move(o)](ExecInfo& ei) { ei.State = o(ei.State); }) {}  // NOLINT
  static RunOption Func(std::function<void(ExecInfo&)> fn) { return RunOption(std::move(fn), 0); }
  void SetRunOption(ExecInfo& ei) const { fn_(ei); }

 private:
  RunOption(std::function<void(ExecInfo&)> fn, int) : fn_(std::move(fn)) {}
  std::function<void(ExecInfo&)> fn_;
};

// The state after a process, with the process's operation, so that more mounts can be added to
// it and states taken from them. Every state operation acts on the state after the process.
class ExecState : public State {
 public:
  ExecState(graph::State s, std::shared_ptr<ExecOp> exec) : graph::State(std::move(s)), exec_(std::move(exec)) {}

  // The source state with the new mount's output.
  graph::State AddMount(const std::string& target, const graph::State& source, const std::vector<MountOption>& opts = {}) const;
  // A state of the first mount at target; without output when no mount is there.
  graph::State GetMount(const std::string& target) const;
  graph::State Root() const { return *this; }
  const std::shared_ptr<ExecOp>& Exec() const { return exec_; }

 private:
  std::shared_ptr<ExecOp> exec_;
};

}  // namespace norvak::buildengine::client::graph
