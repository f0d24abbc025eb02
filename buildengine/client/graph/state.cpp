/*
 * Implements State as an immutable chain: a setter returns a new state that points to the previous
 * one and holds one key with a function giving its value. Readers walk from the newest link back
 * and take the first match, so later settings hide earlier ones, and values are computed only when
 * read, under the constraints given then. An async link ends the walk, and the search goes on in
 * the state it resolves to. Outputs connect states to vertices, and EnvList uses the same chained
 * design for environment variables.
 */
#include <algorithm>
#include <cctype>
#include <mutex>
#include <set>

#include "base/describe.h"
#include "base/json.h"
#include "buildengine/client/graph/graph.h"
#include "buildengine/util/engineutil/engineutil.h"
#include "platform/filepath.h"

namespace norvak::buildengine::client::graph {

namespace {
// Tags the keys below. Being in an unnamed namespace, it cannot be named from other source files.
struct contextKeyT {};

struct imageRunConfig {
  std::vector<std::string> Env;
  std::string WorkingDir;
};
BOOST_DESCRIBE_STRUCT(imageRunConfig, (), (Env, WorkingDir))

struct imageConfig {
  // Tags below map these members to the JSON names, such as OSVersion to "os.version".
  std::string Architecture;
  std::string OS;
  std::string OSVersion;
  std::vector<std::string> OSFeatures;
  std::string Variant;
  imageRunConfig Config;
};
BOOST_DESCRIBE_STRUCT(imageConfig, (), (Architecture, OS, OSVersion, OSFeatures, Variant, Config))
NORVAK_TAGS(imageConfig, {"Architecture", R"(json:"architecture")"}, {"OS", R"(json:"os")"},
            {"OSVersion", R"(json:"os.version,omitempty")"}, {"OSFeatures", R"(json:"os.features,omitempty")"},
            {"Variant", R"(json:"variant,omitempty")"}, {"Config", R"(json:"config")"})
}  // namespace

// The typed getters cast to a fixed type per key, so a setter must store exactly that type:
// std::string for keyDir, EnvList for keyEnv.
const Key keyEnv = Key::Of<contextKeyT>("graph.exec.env");
const Key keyExtraHost = Key::Of<contextKeyT>("graph.exec.extrahost");
const Key keyUlimit = Key::Of<contextKeyT>("graph.exec.ulimit");
const Key keyDir = Key::Of<contextKeyT>("graph.exec.dir");
const Key keyArgs = Key::Of<contextKeyT>("graph.exec.args");
const Key keyUser = Key::Of<contextKeyT>("graph.exec.user");
const Key keyHostname = Key::Of<contextKeyT>("graph.exec.hostname");
const Key keyPlatform = Key::Of<contextKeyT>("graph.platform");
const Key keyNetwork = Key::Of<contextKeyT>("graph.network");
const Key keySecurity = Key::Of<contextKeyT>("graph.security");
const Key keyCgroupParent = Key::Of<contextKeyT>("graph.exec.cgroup.parent");
const Key keyValidExitCodes = Key::Of<contextKeyT>("graph.exec.validexitcodes");

ConstraintsOpt WithPlatform(ocispec::Platform p) {
  // The platform is held once and shared as const, so applying the option to many records copies
  // only a pointer.
  auto shared = std::make_shared<const ocispec::Platform>(std::move(p));
  return ConstraintsOpt([shared](Constraints& c) { c.Platform = shared; });
}

Constraints NewConstraints(const std::vector<ConstraintsOpt>& opts) {
  Constraints c;
  c.Platform = std::make_shared<const ocispec::Platform>(DefaultPlatform());
  // A fresh id per record lets MarshalCache tell apart two records that occupy the same address at
  // different times.
  c.LocalUniqueID = util::engineutil::NewID();
  // Runs after the defaults are set, so an option can replace the platform or the id.
  for (const auto& o : opts) o.SetConstraintsOption(c);
  return c;
}

base::Result<::pb::Input> output::ToInput(const base::Context& ctx, const Constraints& c) const {
  // A stored error comes before anything else. Past this point vertex_ must be set; State::Marshal
  // checks Vertex before calling here.
  if (err_) return err_;
  // Without getIndex_ the input refers to output 0.
  int64_t index = 0;
  if (getIndex_) {
    auto i = getIndex_();
    if (!i.ok()) return i.error();
    index = *i;
  }
  auto m = vertex_->Marshal(ctx, c);
  if (!m.ok()) return m.error();
  ::pb::Input in;
  in.set_digest(m->Digest);
  in.set_index(index);
  return in;
}

std::shared_ptr<const Vertex> output::Vertex(const base::Context&, const Constraints&) const {
  // Gives the caller shared ownership, which requires that the vertex is already owned by a
  // shared_ptr.
  return vertex_ ? vertex_->shared_from_this() : nullptr;
}

namespace {
ConstraintsOpt preset(std::string os, std::string arch, std::string variant = "") {
  ocispec::Platform p;
  p.OS = std::move(os);
  p.Architecture = std::move(arch);
  p.Variant = std::move(variant);
  return WithPlatform(std::move(p));
}
}  // namespace

const ConstraintsOpt LinuxAmd64 = preset("linux", "amd64");
const ConstraintsOpt LinuxArmhf = preset("linux", "arm", "v7");
// An alias, not a copy: plain arm means variant v7.
const ConstraintsOpt& LinuxArm = LinuxArmhf;
const ConstraintsOpt LinuxArmel = preset("linux", "arm", "v6");
const ConstraintsOpt LinuxArm64 = preset("linux", "arm64");
const ConstraintsOpt LinuxS390x = preset("linux", "s390x");
const ConstraintsOpt LinuxPpc64 = preset("linux", "ppc64");
const ConstraintsOpt LinuxPpc64le = preset("linux", "ppc64le");
const ConstraintsOpt Darwin = preset("darwin", "amd64");
const ConstraintsOpt Windows = preset("windows", "amd64");

std::string String(ResolveMode m) {
  switch (m) {
    case ResolveMode::Default: return "default";
    case ResolveMode::ForcePull: return "pull";
    case ResolveMode::PreferLocal: return "local";
  }
  // Reached only by a value outside the enumerators.
  return "";
}

std::shared_ptr<const Output> State::Output() const {
  // The async output wins over out_, so a state made by Async leads to what its function will
  // return.
  if (async_) return async_;
  return out_;
}

State State::Async(AsyncFunc f) const {
  State s;
  // The current state goes into the asyncState as input to f, not into prev_; the new state starts
  // with no value, link or marshal defaults of its own.
  s.async_ = std::make_shared<const asyncState>(std::move(f), *this);
  return s;
}

base::Result<State> asyncState::Do(const base::Context& ctx, const Constraints& c) const {
  // The run may outlive a caller that leaves, so it holds what it reads.
  return g_->Do(ctx, "", [self = shared_from_this(), cc = std::make_shared<const Constraints>(c)](const base::Context& run) {
    return self->f_(run, self->prev_, *cc);
  });
}

base::Result<::pb::Input> asyncState::ToInput(const base::Context& ctx, const Constraints& c) const {
  auto s = Do(ctx, c);
  if (!s.ok()) return s.error();
  auto o = s->Output();
  // A resolved state without output gives an empty input, not an error.
  if (!o) return ::pb::Input();
  return o->ToInput(ctx, c);
}

std::shared_ptr<const Vertex> asyncState::Vertex(const base::Context& ctx, const Constraints& c) const {
  auto s = Do(ctx, c);
  // The return type has no room for an error, so it travels inside a vertex. A null return means
  // there is no output, and the marshalling walk skips it.
  if (!s.ok()) return std::make_shared<errVertex>(s.error());
  auto o = s->Output();
  return o ? o->Vertex(ctx, c) : nullptr;
}

// Finds the value without computing it; the returned function does that when called.
ValueFunc State::getValue(const Key& k) const {
  for (const State* s = this; s != nullptr; s = s->prev_.get()) {
    if (s->key_ && *s->key_ == k) return s->value_;
    if (s->async_) {
      // The link's values are unknown until it is resolved, so the search for k is put off too.
      // The async pointer is captured by value, which lets the function outlive this state.
      return [async = s->async_, k](const base::Context& ctx, const Constraints& c) -> base::Result<std::any> {
        auto resolved = async->Do(ctx, c);
        if (!resolved.ok()) return resolved.error();
        return resolved->getValue(k)(ctx, c);
      };
    }
  }
  // An unset key is not an error: it gives an empty any, which readers test with has_value.
  return [](const base::Context&, const Constraints&) -> base::Result<std::any> { return std::any(); };
}

// Looks up several distinct keys in one walk. A found slot points into the chain, so it is valid
// only while this state lives; a missing one stays null. The return value is the async link where
// the walk stopped with keys still missing, or null if there is nothing left to resolve.
const State* State::findValues(const Key* const* keys, size_t n, const ValueFunc** found) const {
  size_t missing = n;
  for (size_t i = 0; i < n; ++i) found[i] = nullptr;
  for (const State* s = this; s != nullptr && missing > 0; s = s->prev_.get()) {
    if (s->key_) {
      for (size_t i = 0; i < n; ++i) {
        // The null test keeps the newest value: with directory "/b" set after "/a", the slot for
        // keyDir holds "/b" and the older link is passed over.
        if (found[i] == nullptr && *keys[i] == *s->key_) {
          found[i] = &s->value_;
          --missing;
          break;
        }
      }
    }
    if (s->async_) return missing > 0 ? s : nullptr;
  }
  return nullptr;
}

// Same search as getValue, but computes the value at once and continues recursively in a resolved
// async state.
base::Result<std::any> State::lookupValue(const Key& k, const base::Context& ctx, const Constraints& c) const {
  for (const State* s = this; s != nullptr; s = s->prev_.get()) {
    if (s->key_ && *s->key_ == k) return s->value_(ctx, c);
    if (s->async_) {
      auto resolved = s->async_->Do(ctx, c);
      if (!resolved.ok()) return resolved.error();
      return resolved->lookupValue(k, ctx, c);
    }
  }
  return std::any();
}

State State::withFunc(Key k, ValueFunc fn) const {
  State s;
  // Output() carries an async output over as a plain out_. async_ itself stays empty here, so
  // lookups pass through this link to prev_.
  s.out_ = Output();
  s.prev_ = std::make_shared<const State>(*this);
  s.key_ = std::move(k);
  s.value_ = std::move(fn);
  return s;
}

State State::WithValue(Key k, std::any v) const {
  return withFunc(std::move(k), [v = std::move(v)](const base::Context&, const Constraints&) -> base::Result<std::any> { return v; });
}

State State::WithOutput(std::shared_ptr<const graph::Output> o) const {
  State s;
  s.out_ = std::move(o);
  // Earlier settings stay readable behind the new output; only the platform is replaced, if the
  // output brings one.
  s.prev_ = std::make_shared<const State>(*this);
  return s.ensurePlatform();
}

State State::ensurePlatform() const {
  if (out_ && out_->Platform() != nullptr) return Platform(*out_->Platform());
  return *this;
}

State NewState(std::shared_ptr<const Output> o) {
  State s;
  s.out_ = std::move(o);
  // Dir carries the output along, so ensurePlatform still sees it. A platform on the output
  // becomes a setting of the state.
  return s.Dir("/").ensurePlatform();
}

base::Result<std::any> State::Value(const base::Context& ctx, const Key& k, const std::vector<ConstraintsOpt>& opts) const {
  // Starts from an empty record, not NewConstraints: without options a value function sees no
  // default platform.
  Constraints c;
  for (const auto& o : opts) o.SetConstraintsOption(c);
  return lookupValue(k, ctx, c);
}

template <typename T>
base::Result<std::optional<T>> State::lookup(const base::Context& ctx, const Key& k, const std::vector<ConstraintsOpt>& opts) const {
  // An unset key becomes an empty optional, which lets each getter choose its own fallback.
  auto v = Value(ctx, k, opts);
  if (!v.ok()) return v.error();
  if (!v->has_value()) return std::optional<T>();
  // Only this builder stores under its keys, each with values of one kind.
  return std::optional<T>(std::any_cast<T>(*v));
}

State State::SetMarshalDefaults(std::vector<ConstraintsOpt> opts) const {
  State s = *this;
  // Replaces earlier defaults instead of adding to them. withFunc and WithOutput do not copy
  // opts_, so the defaults belong on the state that is finally marshalled.
  s.opts_ = std::move(opts);
  return s;
}

State State::With(const std::vector<StateOption>& opts) const {
  State s = *this;
  // Options run in order, each receiving the state the one before it returned.
  for (const auto& o : opts) s = o(s);
  return s;
}

base::Error State::Validate(const base::Context& ctx, const Constraints& c) const {
  auto o = Output();
  auto v = o ? o->Vertex(ctx, c) : nullptr;
  // Both a missing output and an output without a vertex end here.
  if (!v) return base::Error::New("state has no operation to validate");
  return v->Validate(ctx, c);
}

namespace {
// A directory setting that is resolved once: the first reading fixes a relative path for every
// state that carries the setting.
struct dirSetting {
  // Guards path, since states sharing the setting may be read from several threads.
  std::mutex mu;
  std::string path;
};
}  // namespace

State State::Dir(const std::string& path) const {
  // Captured for the lookup of the earlier directory, so a relative path builds on the state as it
  // was when Dir was called.
  auto prev = std::make_shared<const State>(*this);
  auto setting = std::make_shared<dirSetting>();
  setting->path = path;
  return withFunc(keyDir, [prev, setting](const base::Context& ctx, const Constraints& c) -> base::Result<std::any> {
    std::lock_guard lock(setting->mu);
    // Covers paths given as absolute and those already resolved by an earlier reading. An empty
    // path is not absolute and goes through the join.
    if (!setting->path.empty() && setting->path.front() == '/') return std::any(setting->path);
    auto before = prev->lookupValue(keyDir, ctx, c);
    // On failure the path stays relative, so a later reading tries again.
    if (!before.ok()) return base::Wrap(before.error(), "getting dir from state");
    std::string dir = before->has_value() ? std::any_cast<std::string>(*before) : "";
    if (dir.empty()) dir = "/";
    // For "sub" after "/one" this stores "/one/sub"; further readings return it whatever context
    // or constraints they pass.
    setting->path = platform::Join(dir, setting->path);
    return std::any(setting->path);
  });
}

// One change to an environment, linked to the older ones. Nodes are shared between lists and not
// edited once linked; only the index is filled in later. The root has no parent and holds no
// variable.
struct EnvList::node {
  std::shared_ptr<const node> parent;
  std::string key, value;
  bool del = false;
  // Counts the changes back to the root, including replaced and deleted names, so it can exceed
  // the number of keys.
  size_t l = 0;
  mutable std::once_flag once;
  mutable std::map<std::string, std::string> values;
  mutable std::vector<std::string> keys;

  void index() const {
    // Runs once per node even if several threads read it, which makes the mutable members safe to
    // fill from a const method.
    std::call_once(once, [this] {
      std::set<std::string> seen;
      for (const node* n = this; n->parent; n = n->parent.get()) {
        // The walk starts at the newest change, so the first sight of a name decides it. Deletions
        // are recorded as seen too, which hides older values.
        if (!seen.insert(n->key).second) continue;
        if (!n->del) {
          values.emplace(n->key, n->value);
          keys.push_back(n->key);
        }
      }
      // Restores oldest first, placing a name by its last change: A=1, B=2, A=3 is walked as A, B
      // and ends as B, A with A=3.
      std::reverse(keys.begin(), keys.end());
    });
  }
};

EnvList::EnvList() : node_(std::make_shared<const node>()) {}

EnvList EnvList::AddOrReplace(std::string key, std::string value) const {
  auto n = std::make_shared<node>();
  n->parent = node_;
  n->key = std::move(key);
  n->value = std::move(value);
  n->l = node_->l + 1;
  return EnvList(std::move(n));
}

EnvList EnvList::SetDefault(std::string key, std::string value) const {
  // A name set to an empty string counts as present and is kept; a deleted one does not, and takes
  // the default.
  if (Get(key).second) return *this;
  return AddOrReplace(std::move(key), std::move(value));
}

EnvList EnvList::Delete(std::string key) const {
  auto n = std::make_shared<node>();
  n->parent = node_;
  n->key = std::move(key);
  // Adds a marker instead of removing a node, because older nodes may belong to other lists.
  n->del = true;
  n->l = node_->l + 1;
  return EnvList(std::move(n));
}

std::pair<std::string, bool> EnvList::Get(const std::string& key) const {
  node_->index();
  auto it = node_->values.find(key);
  // The flag tells an unset name from one with an empty value.
  if (it == node_->values.end()) return {"", false};
  return {it->second, true};
}

// The reference points into the node, so it is valid only while some list still holds that node.
const std::vector<std::string>& EnvList::Keys() const {
  node_->index();
  return node_->keys;
}

std::vector<std::string> EnvList::ToArray() const {
  std::vector<std::string> out;
  // Keys() has built the index by the time the values are read.
  for (const auto& k : Keys()) out.push_back(k + "=" + node_->values.at(k));
  return out;
}

State State::Reset(const State& other) const {
  State n = NewState(Output());
  // Keeps this output but takes the settings of other. The last setting made by NewState stays in
  // front of them: the output's platform if it has one, else the directory "/".
  n.prev_ = std::make_shared<const State>(other);
  return n;
}

base::Result<State> State::WithImageConfig(std::string_view config) const {
  imageConfig img;
  if (auto err = base::json::Unmarshal(config, img)) return err;
  State s = *this;
  for (const auto& e : img.Config.Env) {
    auto eq = e.find('=');
    // Splits at the first '=' only: "A=b=c" gives A and "b=c", "A" alone gives an empty value, and
    // "=x" is skipped for lack of a name.
    std::string name = e.substr(0, eq);
    if (name.empty()) continue;
    s = s.AddEnv(name, eq == std::string::npos ? "" : e.substr(eq + 1));
  }
  // Set even when the config names no directory; a relative one is resolved against the state's
  // earlier directory.
  s = s.Dir(img.Config.WorkingDir);
  // Both parts are needed to name a platform; with either missing the state keeps the one it had.
  if (!img.Architecture.empty() && !img.OS.empty()) {
    ocispec::Platform p;
    p.OS = img.OS;
    p.Architecture = img.Architecture;
    p.Variant = img.Variant;
    p.OSVersion = img.OSVersion;
    p.OSFeatures = img.OSFeatures;
    s = s.Platform(p);
  }
  return s;
}

State State::AddEnv(const std::string& name, const std::string& value) const {
  auto prev = std::make_shared<const State>(*this);
  return withFunc(keyEnv, [prev, name, value](const base::Context& ctx, const Constraints& c) -> base::Result<std::any> {
    // Reads the earlier list only when the value is asked for, so variables from an unresolved
    // async state are included.
    auto v = prev->lookupValue(keyEnv, ctx, c);
    if (!v.ok()) return v.error();
    auto env = v->has_value() ? std::any_cast<EnvList>(*v) : EnvList();
    return std::any(env.AddOrReplace(name, value));
  });
}

State State::AddExtraHost(const std::string& host, const std::string& ip) const {
  auto prev = std::make_shared<const State>(*this);
  return withFunc(keyExtraHost, [prev, host, ip](const base::Context& ctx, const Constraints& c) -> base::Result<std::any> {
    auto v = prev->lookupValue(keyExtraHost, ctx, c);
    if (!v.ok()) return v.error();
    auto list = v->has_value() ? std::any_cast<std::vector<HostIP>>(*v) : std::vector<HostIP>{};
    // The list is a copy taken from the any, so earlier states keep theirs. Entries append, and a
    // repeated host stays twice.
    list.push_back({host, ip});
    return std::any(std::move(list));
  });
}

State State::AddUlimit(const std::string& name, int64_t soft, int64_t hard) const {
  auto prev = std::make_shared<const State>(*this);
  return withFunc(keyUlimit, [prev, name, soft, hard](const base::Context& ctx, const Constraints& c) -> base::Result<std::any> {
    auto v = prev->lookupValue(keyUlimit, ctx, c);
    if (!v.ok()) return v.error();
    auto list = v->has_value() ? std::any_cast<std::vector<::pb::Ulimit>>(*v) : std::vector<::pb::Ulimit>{};
    ::pb::Ulimit u;
    u.set_name(name);
    u.set_soft(soft);
    u.set_hard(hard);
    // A limit set twice is listed twice, in the order of the calls.
    list.push_back(std::move(u));
    return std::any(std::move(list));
  });
}

base::Result<EnvList> State::Env(const base::Context& ctx, const std::vector<ConstraintsOpt>& opts) const {
  auto v = lookup<EnvList>(ctx, keyEnv, opts);
  if (!v.ok()) return v.error();
  return v->value_or(EnvList());
}

base::Result<std::pair<std::string, bool>> State::GetEnv(const base::Context& ctx, const std::string& name,
                                                         const std::vector<ConstraintsOpt>& opts) const {
  auto env = Env(ctx, opts);
  if (!env.ok()) return env.error();
  return env->Get(name);
}

State State::User(const std::string& user) const { return WithValue(keyUser, user); }
State State::Hostname(const std::string& host) const { return WithValue(keyHostname, host); }
// Stored in normalised form, so GetPlatform may differ in spelling from what was passed in.
State State::Platform(const ocispec::Platform& p) const { return WithValue(keyPlatform, Normalize(p)); }
State State::Network(::pb::NetMode n) const { return WithValue(keyNetwork, n); }
State State::Security(::pb::SecurityMode m) const { return WithValue(keySecurity, m); }
State State::WithCgroupParent(const std::string& cp) const { return WithValue(keyCgroupParent, cp); }

base::Result<std::string> State::GetDir(const base::Context& ctx, const std::vector<ConstraintsOpt>& opts) const {
  auto v = lookup<std::string>(ctx, keyDir, opts);
  if (!v.ok()) return v.error();
  // Empty only where no directory was ever set, as on a bare State; NewState begins with "/".
  return v->value_or("");
}

base::Result<std::vector<std::string>> State::GetArgs(const base::Context& ctx, const std::vector<ConstraintsOpt>& opts) const {
  auto v = lookup<std::vector<std::string>>(ctx, keyArgs, opts);
  if (!v.ok()) return v.error();
  return v->value_or(std::vector<std::string>{});
}

base::Result<std::string> State::GetHostname(const base::Context& ctx, const std::vector<ConstraintsOpt>& opts) const {
  auto v = lookup<std::string>(ctx, keyHostname, opts);
  if (!v.ok()) return v.error();
  return v->value_or("");
}

base::Result<std::shared_ptr<ocispec::Platform>> State::GetPlatform(const base::Context& ctx,
                                                                    const std::vector<ConstraintsOpt>& opts) const {
  auto v = lookup<ocispec::Platform>(ctx, keyPlatform, opts);
  if (!v.ok()) return v.error();
  // Null means no platform was set, which differs from a platform with empty fields.
  if (!v->has_value()) return std::shared_ptr<ocispec::Platform>();
  // A fresh copy, so the caller may change it without touching the state.
  return std::make_shared<ocispec::Platform>(**v);
}

base::Result<::pb::NetMode> State::GetNetwork(const base::Context& ctx, const std::vector<ConstraintsOpt>& opts) const {
  auto v = lookup<::pb::NetMode>(ctx, keyNetwork, opts);
  if (!v.ok()) return v.error();
  return v->value_or(::pb::UNSET);
}

base::Result<::pb::SecurityMode> State::GetSecurity(const base::Context& ctx, const std::vector<ConstraintsOpt>& opts) const {
  auto v = lookup<::pb::SecurityMode>(ctx, keySecurity, opts);
  if (!v.ok()) return v.error();
  // Without a setting the answer is SANDBOX, so the caller cannot tell unset from chosen.
  return v->value_or(::pb::SANDBOX);
}

}  // namespace norvak::buildengine::client::graph
