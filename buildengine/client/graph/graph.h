// The build-graph builder: immutable states over the outputs of operations, with a chain of
// lazily computed values, and the marshalling of the graph behind a state into a definition.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/result.h"
#include "buildengine/solver/pb/ops.h"
#include "buildengine/util/flightcontrol/flightcontrol.h"
#include "buildengine/util/apicaps/apicaps.h"
#include "engineclient/api/types/ocispec/ocispec.h"

namespace norvak::buildengine::client::graph {

namespace ocispec = engineclient::api::types::ocispec;

class Vertex;
class Output;
struct Constraints;
struct SourceLocation;
struct ExecInfo;
class RunOption;
class ExecState;
class FileAction;
class State;

// Metadata of one operation, as the walk merges it.
struct OpMetadata {
  bool IgnoreCache = false;
  std::optional<std::map<std::string, std::string>> Description;
  std::shared_ptr<const ::pb::ExportCache> ExportCache;
  std::optional<std::map<std::string, bool>> Caps;
  std::shared_ptr<const ::pb::ProgressGroup> ProgressGroup;

  ::pb::OpMetadata ToPB() const;
  // A null message leaves the record as it is.
  void FromPB(const ::pb::OpMetadata* md);
};

// m1 with m2's settings laid over it; every capability that m2 lists becomes true.
OpMetadata mergeMetadata(OpMetadata m1, const OpMetadata& m2);

// The constraints of one marshalling; operations find their cached form by its address.
struct Constraints {
  std::shared_ptr<const ocispec::Platform> Platform;
  std::vector<std::string> WorkerConstraints;
  OpMetadata Metadata;
  std::string LocalUniqueID;
  std::shared_ptr<const util::apicaps::CapSet> Caps;
  std::vector<std::shared_ptr<const SourceLocation>> SourceLocations;
};

// The records that options of each source kind edit; each begins with its constraints, which a
// constraints option edits in place.
struct constraintsWrapper {
  Constraints constraints;
};
enum class ResolveMode : int;
struct ImageInfo : constraintsWrapper {
  bool resolveDigest = false;
  ResolveMode resolveMode{};
  std::optional<int> layerLimit;
  std::string RecordType;
};
struct LocalInfo : constraintsWrapper {
  std::string SessionID, IncludePatterns, ExcludePatterns, FollowPaths, SharedKeyHint;
  struct differ {
    std::string Type;
    bool Required = false;
  } Differ;
};
struct OCILayoutInfo : constraintsWrapper {
  std::string sessionID, storeID;
  std::optional<int> layerLimit;
};
struct HTTPInfo : constraintsWrapper {
  std::string Checksum;
  std::string Filename;
  int Perm = 0, UID = 0, GID = 0;
};
struct GitInfo : constraintsWrapper {
  bool KeepGitDir = false;
  std::string AuthTokenSecret, AuthHeaderSecret;
  bool addAuthCap = false;
  std::string KnownSSHHosts, MountSSHSock;
};

// One option over a constraints record; it serves as well wherever a record that begins with
// constraints is edited: a run's and every source kind's.
class ConstraintsOpt {
 public:
  explicit ConstraintsOpt(std::function<void(Constraints&)> fn) : fn_(std::move(fn)) {}
  void SetConstraintsOption(Constraints& c) const { fn_(c); }
  void SetGitOption(GitInfo& gi) const { fn_(gi.constraints); }
  void SetHTTPOption(HTTPInfo& hi) const { fn_(hi.constraints); }
  void SetImageOption(ImageInfo& ii) const { fn_(ii.constraints); }
  void SetLocalOption(LocalInfo& li) const { fn_(li.constraints); }
  void SetOCILayoutOption(OCILayoutInfo& oi) const { fn_(oi.constraints); }
  void SetRunOption(ExecInfo& ei) const;

 private:
  std::function<void(Constraints&)> fn_;
};

// Sets the target platform: the one record, shared by every constraints it is applied to.
ConstraintsOpt WithPlatform(ocispec::Platform p);

using ocispec::DefaultPlatform;
using ocispec::Normalize;

// The default platform, a fresh identifier, then the options in order.
Constraints NewConstraints(const std::vector<ConstraintsOpt>& opts = {});

// An operation's wire form under one constraints record.
struct Marshalled {
  std::string Digest;
  std::string Bytes;
  std::shared_ptr<const ::pb::OpMetadata> Metadata;
  std::vector<std::shared_ptr<const SourceLocation>> Sources;
};

class Output {
 public:
  virtual ~Output() = default;
  virtual base::Result<::pb::Input> ToInput(const base::Context& ctx, const Constraints& c) const = 0;
  virtual std::shared_ptr<const graph::Vertex> Vertex(const base::Context& ctx, const Constraints& c) const = 0;
  // The producing operation's platform, when the output knows it.
  virtual const ocispec::Platform* Platform() const { return nullptr; }
};

class Vertex : public std::enable_shared_from_this<Vertex> {
 public:
  virtual ~Vertex() = default;
  virtual std::vector<std::shared_ptr<const graph::Output>> Inputs() const = 0;
  virtual base::Result<Marshalled> Marshal(const base::Context& ctx, const Constraints& c) const = 0;
  virtual std::shared_ptr<const graph::Output> Output() const = 0;
  virtual base::Error Validate(const base::Context& ctx, const Constraints& c) const = 0;
};

// The output of an operation that owns this record: handed out as a pointer that shares the
// operation's ownership, so neither keeps the other alive alone.
class output final : public Output {
 public:
  using IndexFunc = std::function<base::Result<int64_t>()>;
  output(const graph::Vertex* vertex, IndexFunc getIndex = nullptr, base::Error err = {},
         std::shared_ptr<const ocispec::Platform> platform = nullptr)
      : vertex_(vertex), getIndex_(std::move(getIndex)), err_(std::move(err)), platform_(std::move(platform)) {}
  // An output that keeps its operation alive, for one that the operation does not hold.
  output(std::shared_ptr<const graph::Vertex> owner, IndexFunc getIndex,
         std::shared_ptr<const ocispec::Platform> platform)
      : vertex_(owner.get()), getIndex_(std::move(getIndex)), platform_(std::move(platform)), keep_(std::move(owner)) {}
  base::Result<::pb::Input> ToInput(const base::Context& ctx, const Constraints& c) const override;
  std::shared_ptr<const graph::Vertex> Vertex(const base::Context& ctx, const Constraints& c) const override;
  const ocispec::Platform* Platform() const override { return platform_.get(); }

 private:
  const graph::Vertex* vertex_;
  IndexFunc getIndex_;
  base::Error err_;
  std::shared_ptr<const ocispec::Platform> platform_;
  std::shared_ptr<const graph::Vertex> keep_;
};

// A key of the value chain. Keys of this builder are of a kind of their own, so no key made
// elsewhere equals one.
class Key {
 public:
  explicit Key(std::string name) : Key(typeid(std::string), std::move(name)) {}
  template <typename Tag>
  static Key Of(std::string name) {
    return Key(typeid(Tag), std::move(name));
  }
  // Every lookup compares keys along the chain: the hash settles most of them at once.
  bool operator==(const Key& o) const { return hash_ == o.hash_ && kind_ == o.kind_ && name_ == o.name_; }
  const std::string& Name() const { return name_; }

 private:
  Key(std::type_index kind, std::string name)
      : kind_(kind), name_(std::move(name)), hash_(std::hash<std::string>()(name_) ^ kind_.hash_code()) {}
  std::type_index kind_;
  std::string name_;
  size_t hash_;
};

// Computes a value on each lookup; an empty any means no value.
using ValueFunc = std::function<base::Result<std::any>(const base::Context&, const Constraints&)>;

// An environment that every change copies in part: a new node over the older list, which stays
// as it was, so lists are shared freely between states.
class EnvList {
 public:
  EnvList();
  EnvList AddOrReplace(std::string key, std::string value) const;
  // This list when it has key already.
  EnvList SetDefault(std::string key, std::string value) const;
  EnvList Delete(std::string key) const;
  std::pair<std::string, bool> Get(const std::string& key) const;
  // Keys by the place of their newest setting, oldest first.
  const std::vector<std::string>& Keys() const;
  // "key=value" in the order of Keys.
  std::vector<std::string> ToArray() const;

 private:
  struct node;
  explicit EnvList(std::shared_ptr<const node> n) : node_(std::move(n)) {}
  std::shared_ptr<const node> node_;
};

struct HostIP {
  std::string Host;
  std::string IP;
  bool operator==(const HostIP&) const = default;
};

struct Definition;
class asyncState;
using StateOption = std::function<State(const State&)>;

// One output of the graph with the values that later operations read. Never changed once made:
// every operation gives a new state that shares the receiver's older links.
class State {
 public:
  State() = default;

  // The asynchronous state's own output when the state is one, else the output it was made with.
  std::shared_ptr<const graph::Output> Output() const;
  State WithOutput(std::shared_ptr<const graph::Output> o) const;
  State WithValue(Key k, std::any v) const;
  base::Result<std::any> Value(const base::Context& ctx, const Key& k, const std::vector<ConstraintsOpt>& opts = {}) const;
  State SetMarshalDefaults(std::vector<ConstraintsOpt> opts) const;
  using AsyncFunc = std::function<base::Result<State>(const base::Context&, const State&, const Constraints&)>;
  // A state whose output and values are those of the state f makes from this one; f runs once,
  // when something first needs them, and its failure surfaces there.
  State Async(AsyncFunc f) const;
  State With(const std::vector<StateOption>& opts) const;
  base::Result<std::shared_ptr<Definition>> Marshal(const base::Context& ctx,
                                                    const std::vector<ConstraintsOpt>& opts = {}) const;
  base::Error Validate(const base::Context& ctx, const Constraints& c) const;

  // NewState of this state's output, whose values past its newest link are other's.
  State Reset(const State& other) const;
  State AddEnv(const std::string& name, const std::string& value) const;
  // The value formatted as Sprintf does, once, here; the name is taken as it is.
  template <typename... Args>
  State AddEnvf(const std::string& name, std::string_view format, const Args&... args) const {
    return AddEnv(name, base::Sprintf(format, args...));
  }
  // The environment, directory and platform of an image configuration; a document that does not
  // parse gives its error and the empty state.
  base::Result<State> WithImageConfig(std::string_view config) const;
  // A relative path is resolved against the directory before it, the first time it is read;
  // later readings give that same path.
  State Dir(const std::string& path) const;
  template <typename... Args>
  State Dirf(std::string_view format, const Args&... args) const {
    return Dir(base::Sprintf(format, args...));
  }
  // A process run on this state (exec.h).
  ExecState Run(const std::vector<RunOption>& opts = {}) const;
  // This state's file system after the actions of the chain (fileop.h).
  State File(const FileAction& action, const std::vector<ConstraintsOpt>& opts = {}) const;
  State User(const std::string& user) const;
  State Hostname(const std::string& host) const;
  State Platform(const ocispec::Platform& p) const;
  State Network(::pb::NetMode n) const;
  State Security(::pb::SecurityMode m) const;
  State WithCgroupParent(const std::string& cp) const;
  State AddExtraHost(const std::string& host, const std::string& ip) const;
  State AddUlimit(const std::string& name, int64_t soft, int64_t hard) const;

  base::Result<EnvList> Env(const base::Context& ctx, const std::vector<ConstraintsOpt>& opts = {}) const;
  // The value and whether the environment has the name.
  base::Result<std::pair<std::string, bool>> GetEnv(const base::Context& ctx, const std::string& name,
                                                    const std::vector<ConstraintsOpt>& opts = {}) const;

  base::Result<std::string> GetDir(const base::Context& ctx, const std::vector<ConstraintsOpt>& opts = {}) const;
  base::Result<std::vector<std::string>> GetArgs(const base::Context& ctx, const std::vector<ConstraintsOpt>& opts = {}) const;
  base::Result<std::string> GetHostname(const base::Context& ctx, const std::vector<ConstraintsOpt>& opts = {}) const;
  base::Result<std::shared_ptr<ocispec::Platform>> GetPlatform(const base::Context& ctx,
                                                               const std::vector<ConstraintsOpt>& opts = {}) const;
  base::Result<::pb::NetMode> GetNetwork(const base::Context& ctx, const std::vector<ConstraintsOpt>& opts = {}) const;
  base::Result<::pb::SecurityMode> GetSecurity(const base::Context& ctx, const std::vector<ConstraintsOpt>& opts = {}) const;

  // The value function under k: the newest link's that holds k, or one that gives no value.
  ValueFunc getValue(const Key& k) const;
  // What getValue(k) gives when called, found without copying the function.
  base::Result<std::any> lookupValue(const Key& k, const base::Context& ctx, const Constraints& c) const;
  // The links of n keys found in one walk (null: no link holds the key up to the asynchronous
  // link returned, from which the keys not found are to be looked up; null when there is none).
  const State* findValues(const Key* const* keys, size_t n, const ValueFunc** found) const;

 private:
  friend State NewState(std::shared_ptr<const graph::Output> o);
  State withFunc(Key k, ValueFunc fn) const;
  State ensurePlatform() const;
  template <typename T>
  base::Result<std::optional<T>> lookup(const base::Context& ctx, const Key& k, const std::vector<ConstraintsOpt>& opts) const;

  std::shared_ptr<const graph::Output> out_;
  std::shared_ptr<const State> prev_;
  std::optional<Key> key_;
  ValueFunc value_;
  std::vector<ConstraintsOpt> opts_;
  std::shared_ptr<const asyncState> async_;
};

class asyncState final : public Output, public std::enable_shared_from_this<asyncState> {
 public:
  asyncState(State::AsyncFunc f, State prev) : f_(std::move(f)), prev_(std::move(prev)) { g_->CacheError = true; }
  // The produced state, or the kept failure; a run ended by its own context's cancellation is
  // not kept, so the next caller runs f again.
  base::Result<State> Do(const base::Context& ctx, const Constraints& c) const;
  base::Result<::pb::Input> ToInput(const base::Context& ctx, const Constraints& c) const override;
  // An error vertex when f failed; null when the produced state has no output.
  std::shared_ptr<const graph::Vertex> Vertex(const base::Context& ctx, const Constraints& c) const override;

 private:
  State::AsyncFunc f_;
  State prev_;
  std::shared_ptr<util::flightcontrol::CachedGroup<State>> g_ = std::make_shared<util::flightcontrol::CachedGroup<State>>();
};

// A failure standing where an operation would: validating or marshalling it gives the failure.
class errVertex final : public Vertex {
 public:
  explicit errVertex(base::Error err) : err_(std::move(err)) {}
  std::vector<std::shared_ptr<const graph::Output>> Inputs() const override { return {}; }
  base::Result<Marshalled> Marshal(const base::Context&, const Constraints&) const override { return err_; }
  std::shared_ptr<const graph::Output> Output() const override { return nullptr; }
  base::Error Validate(const base::Context&, const Constraints&) const override { return err_; }

 private:
  base::Error err_;
};

// One output of one operation of a graph received already marshalled. It hands out the received
// bytes, digests and metadata, so such a graph passes through a new marshalling unchanged; the
// operations it consumes are definition operations over the same tables.
class DefinitionOp final : public Vertex, public Output {
 public:
  static base::Result<std::shared_ptr<DefinitionOp>> New(const ::pb::Definition* def);

  base::Result<::pb::Input> ToInput(const base::Context& ctx, const Constraints& c) const override;
  std::shared_ptr<const graph::Vertex> Vertex(const base::Context& ctx, const Constraints& c) const override;
  base::Error Validate(const base::Context& ctx, const Constraints& c) const override;
  base::Result<Marshalled> Marshal(const base::Context& ctx, const Constraints& c) const override;
  std::shared_ptr<const graph::Output> Output() const override;
  std::vector<std::shared_ptr<const graph::Output>> Inputs() const override;

  const std::string& Digest() const { return dgst_; }
  int64_t Index() const { return index_; }

  struct tables;
  DefinitionOp(std::shared_ptr<const tables> t, std::string dgst, int64_t index)
      : t_(std::move(t)), dgst_(std::move(dgst)), index_(index) {}

 private:
  std::shared_ptr<const tables> t_;
  std::string dgst_;
  int64_t index_ = 0;
};

// Platforms ready to apply as constraints options; LinuxArm is LinuxArmhf.
extern const ConstraintsOpt LinuxAmd64, LinuxArmhf, LinuxArmel, LinuxArm64, LinuxS390x, LinuxPpc64, LinuxPpc64le,
    Darwin, Windows;
extern const ConstraintsOpt& LinuxArm;

// How an image source is resolved.
enum class ResolveMode : int { Default = 0, ForcePull = 1, PreferLocal = 2 };
// "default", "pull", "local"; empty for any other value.
std::string String(ResolveMode m);

// A state for o, in the directory "/" and on o's platform when it has one.
State NewState(std::shared_ptr<const Output> o);

// The value keys of this builder.
extern const Key keyEnv, keyExtraHost, keyUlimit, keyDir, keyArgs, keyUser, keyHostname, keyPlatform, keyNetwork,
    keySecurity, keyCgroupParent, keyValidExitCodes;

// A marshalled graph: operations, inputs before their consumers and the terminal one last.
struct Definition {
  std::vector<std::string> Def;
  std::map<std::string, OpMetadata> Metadata;
  std::shared_ptr<const ::pb::Source> Source;
  std::shared_ptr<const graph::Constraints> Constraints;

  ::pb::Definition ToPB() const;
  void FromPB(const ::pb::Definition& def);
  // The digest the terminal operation refers to; empty for an empty definition.
  base::Result<std::string> Head() const;
};

// One source text that operations were made from. Its definition, when it has a state, is
// marshalled the first time a graph that refers to the map is, and kept.
class SourceMap {
 public:
  SourceMap(std::optional<graph::State> state, std::string filename, std::string language, std::string data)
      : State(std::move(state)), Filename(std::move(filename)), Language(std::move(language)), Data(std::move(data)) {}
  const std::optional<graph::State> State;
  const std::string Filename;
  const std::string Language;
  const std::string Data;

  std::shared_ptr<const graph::Definition> Definition() const;
  void SetDefinition(std::shared_ptr<const graph::Definition> def) const;

 private:
  mutable std::mutex mu_;
  mutable std::shared_ptr<const graph::Definition> def_;
};

std::shared_ptr<SourceMap> NewSourceMap(std::optional<State> state, std::string filename, std::string language,
                                        std::string data);

// Ranges of one source map that an operation was made from.
struct SourceLocation {
  std::shared_ptr<const graph::SourceMap> SourceMap;
  std::vector<::pb::Range> Ranges;
};

// Attaches the ranges of m to the operations the constraints are applied to; a null map
// attaches nothing.
ConstraintsOpt Location(std::shared_ptr<const SourceMap> m, std::vector<::pb::Range> ranges);

// Whether two maps describe the same source: equal texts and, when both carry a definition,
// equal terminal operations.
bool equalSourceMap(const SourceMap* a, const SourceMap* b);

// The source maps and locations of one marshalling: each distinct map gets one index.
class sourceMapCollector {
 public:
  void Add(const std::string& dgst, const std::vector<std::shared_ptr<const SourceLocation>>& locs);
  // Marshals the states of maps that have no definition yet with opts.
  base::Result<std::shared_ptr<const ::pb::Source>> Marshal(const base::Context& ctx,
                                                            const std::vector<ConstraintsOpt>& opts);

 private:
  std::vector<std::shared_ptr<const SourceMap>> maps_;
  std::map<const SourceMap*, int> index_;
  std::map<std::string, std::vector<std::shared_ptr<const SourceLocation>>> locations_;
};

// Records that the operation's form needs capability id.
void addCap(Constraints& c, const std::string& id);

// base with override's platform, worker constraints and metadata laid over it.
std::pair<::pb::Op, ::pb::OpMetadata> MarshalConstraints(const Constraints& base, const Constraints& override);

// One marshalled form of an operation per constraints record, by the record's address.
class MarshalCache {
 public:
  class Instance {
   public:
    base::Result<Marshalled> Load(const Constraints* c) const;
    // Digests the bytes and keeps the form under c.
    Marshalled Store(std::string bytes, std::shared_ptr<const ::pb::OpMetadata> md,
                     std::vector<std::shared_ptr<const SourceLocation>> srcs, const Constraints* c);
    void Release() { lock_.unlock(); }

   private:
    friend class MarshalCache;
    explicit Instance(const MarshalCache* cache) : cache_(cache), lock_(cache->mu_) {}
    const MarshalCache* cache_;
    std::unique_lock<std::mutex> lock_;
  };
  // Held until Release or the instance's end; not re-entrant.
  Instance Acquire() const { return Instance(this); }
  // Forgets every form, under the lock the instance holds.
  void clear(const Instance&) const { cache_.reset(); }
  // The form kept under c, or the one build makes (digested here, kept unless it failed);
  // build runs under the lock.
  base::Result<Marshalled> Marshal(const Constraints* c, const std::function<base::Result<Marshalled>()>& build) const;

 private:
  mutable std::mutex mu_;
  // By address, with the record's identifier beside the form: an address alone may be taken
  // again by a later marshalling's record once an earlier one is gone.
  mutable std::optional<std::map<const Constraints*, std::pair<std::string, Marshalled>>> cache_;
};

}  // namespace norvak::buildengine::client::graph
