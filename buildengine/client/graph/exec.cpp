/*
 * Builds the operation that runs one process over a set of mounts, and serialises it. State::Run
 * applies the run options to an ExecInfo, makes the ExecOp with its root mount, adds the other
 * mounts and returns a state on the root's output. Arguments, environment and similar settings are
 * not copied into the operation but read from its base state when it is validated or marshalled.
 * Output numbers depend on the sorted mount list, so they too are worked out late, and adding a
 * mount drops the cached serialised form.
 */
#include "buildengine/client/graph/exec.h"

#include <algorithm>

#include <fmt/format.h>

namespace norvak::buildengine::client::graph {

namespace {

// The values of the base state that a process reads, found in one walk of its chain and
// computed when read under the marshalling's constraints; only this builder stores under its
// keys, each with values of one kind.
class baseValues {
 public:
  // Keeps references to all three arguments, so it must not outlive them; validate and marshal
  // each make their own on the stack.
  baseValues(const State& s, const base::Context& ctx, const Constraints& c) : s_(s), ctx_(ctx), c_(c) {
    rest_ = s.findValues(kKeys, kCount, found_);
  }
  template <typename T>
  base::Result<std::optional<T>> read(const Key& k) const {
    // Keys are told apart by address, not by content, so k has to be the very object listed in
    // kKeys to profit from the walk.
    size_t i = 0;
    while (i < kCount && kKeys[i] != &k) ++i;
    base::Result<std::any> v = std::any();
    if (i == kCount) {
      // A key outside the table still gets a right answer, at the price of a lookup of its own.
      v = s_.lookupValue(k, ctx_, c_);
    } else if (found_[i] != nullptr) {
      v = (*found_[i])(ctx_, c_);
    } else if (rest_ != nullptr) {
      v = rest_->lookupValue(k, ctx_, c_);
    }
    if (!v.ok()) return v.error();
    // No value means the key was never set, which callers can tell from a value that is set but
    // empty.
    if (!v->has_value()) return std::optional<T>();
    // T must be exactly the type stored under the key; any_cast throws on any other, even a
    // convertible one.
    return std::optional<T>(std::any_cast<T>(*v));
  }

 private:
  static constexpr size_t kCount = 12;
  static inline const Key* const kKeys[kCount] = {&keyEnv,  &keyArgs,          &keyDir,       &keyUser,
                                                 &keyHostname, &keyCgroupParent, &keyValidExitCodes, &keyExtraHost,
                                                 &keyUlimit,   &keyNetwork,      &keySecurity,  &keyPlatform};
  const State& s_;
  const base::Context& ctx_;
  const Constraints& c_;
  // Slot i answers kKeys[i]; null means the walk did not find that key, and rest_ is asked instead
  // if there is one.
  const ValueFunc* found_[kCount];
  const State* rest_;
};

// A secret's or an agent socket's identity and file ownership, cut to the message's width.
template <typename Info, typename Msg>
void ownership(const Info& i, Msg* o) {
  o->set_id(i.ID);
  o->set_uid(static_cast<uint32_t>(i.UID));
  o->set_gid(static_cast<uint32_t>(i.GID));
  o->set_mode(static_cast<uint32_t>(i.Mode));
  o->set_optional(i.Optional);
}

// Both mountIndexFn and marshal number outputs with this test. They must go on sharing it, or an
// index handed to a dependent operation would name another mount than the serialised form does.
bool hasOutput(const mount& m) { return !m.noOutput && !m.readonly && !m.tmpfs && m.cacheID.empty(); }

constexpr const char* kUnixDefaultPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
constexpr const char* kWindowsDefaultPath =
    "c:\\Windows\\System32;c:\\Windows;C:\\Windows\\System32\\WindowsPowerShell\\v1.0";

}  // namespace

MountOption Readonly() {
  return [](mount& m) { m.readonly = true; };
}
MountOption SourcePath(std::string selector) {
  return [selector = std::move(selector)](mount& m) { m.selector = selector; };
}
// The non-empty id is what makes a mount a cache; with an empty one it stays an ordinary mount and
// the sharing mode is not serialised.
MountOption AsPersistentCacheDir(std::string id, CacheMountSharingMode sharing) {
  return [id = std::move(id), sharing](mount& m) {
    m.cacheID = id;
    m.cacheSharing = sharing;
  };
}
MountOption Tmpfs(TmpfsInfo opt) {
  return [opt](mount& m) {
    m.tmpfs = true;
    m.tmpfsOpt = opt;
  };
}
MountOption ForceNoOutput() {
  return [](mount& m) { m.noOutput = true; };
}
MountOption ContentCache(MountContentCache mode) {
  return [mode](mount& m) { m.contentCache = mode; };
}

ExecOp::ExecOp(State base, std::shared_ptr<const ProxyEnv> proxyEnv, Constraints c)
    : proxyEnv_(std::move(proxyEnv)), base_(std::move(base)), constraints_(std::move(c)) {}

std::shared_ptr<ExecOp> NewExecOp(State base, std::shared_ptr<const ProxyEnv> proxyEnv, bool readOnly, Constraints c) {
  // base is copied here, not moved, because its output is still needed for the root mount below.
  auto e = std::make_shared<ExecOp>(base, std::move(proxyEnv), std::move(c));
  auto root = std::make_shared<mount>();
  root->target = "/";
  root->source = base.Output();
  root->readonly = readOnly;
  e->mounts_.push_back(root);
  // A read-only root changes nothing, so what comes after the process is simply the source's own
  // output.
  root->output = readOnly ? root->source.get() : e->makeOutput(*root);
  e->root_ = root;
  return e;
}

// Stable, so mounts with the same target keep the order they were added in; GetMount's choice of
// the first one and the output numbers rely on that. It is const and mounts_ mutable because the
// const methods sort on demand.
void ExecOp::sortMounts() const {
  std::stable_sort(mounts_.begin(), mounts_.end(), [](const auto& a, const auto& b) { return a->target < b->target; });
}

// The index is computed when asked for, not when the mount is added, because later mounts can
// shift it. With outputs at / and /b, /b has index 1; once /a is added, it has index 2. The raw
// pointers hold because the operation owns both its mounts and the output that keeps this
// function.
output::IndexFunc ExecOp::mountIndexFn(const mount* m) const {
  return [this, m]() -> base::Result<int64_t> {
    sortMounts();
    int64_t i = 0;
    for (const auto& o : mounts_) {
      if (!hasOutput(*o)) continue;
      if (o.get() == m) return i;
      ++i;
    }
    // A cache mount ends here: makeOutput gives it an index function, but hasOutput leaves it out
    // of the count, so the error shows only when somebody uses the mount as an input.
    return base::Error::New(fmt::format("invalid mount: {}", m->target));
  };
}

std::shared_ptr<const graph::Output> ExecOp::outputOf(const mount& m) const {
  if (m.readonly) return m.source;
  // An aliasing pointer: it points at the output but shares ownership of the whole operation, so
  // holding the output keeps the operation alive.
  return std::shared_ptr<const graph::Output>(shared_from_this(), m.output);
}

// Expects a mount that is not read-only and whose options have been applied. A mount that cannot
// serve as a parent still gets an output, one that carries an error, so adding it succeeds and
// only building on it fails. The output takes a plain this, since an owning pointer would form a
// cycle with outputs_.
const graph::Output* ExecOp::makeOutput(const mount& m) {
  std::unique_ptr<output> o;
  if (m.tmpfs) {
    o = std::make_unique<output>(this, nullptr,
                                 base::Error::New(fmt::format("tmpfs mount for {} can't be used as a parent", m.target)));
  } else if (m.noOutput) {
    o = std::make_unique<output>(
        this, nullptr, base::Error::New(fmt::format("mount marked no-output and {} can't be used as a parent", m.target)));
  } else {
    o = std::make_unique<output>(this, mountIndexFn(&m), base::Error(), constraints_.Platform);
  }
  const graph::Output* raw = o.get();
  outputs_.push_back(std::move(o));
  return raw;
}

std::shared_ptr<const graph::Output> ExecOp::AddMount(const std::string& target, std::shared_ptr<const graph::Output> source,
                                               const std::vector<MountOption>& opts) {
  auto inst = cache_.Acquire();
  auto m = std::make_shared<mount>();
  m->target = target;
  m->source = std::move(source);
  for (const auto& o : opts) o(*m);
  mounts_.push_back(m);
  // Has to follow the options, which decide whether the mount is read-only, tmpfs or without
  // output.
  m->output = m->readonly ? m->source.get() : makeOutput(*m);
  cache_.clear(inst);
  // The new source has not been validated yet, so an earlier success no longer counts.
  isValidated_ = false;
  return outputOf(*m);
}

// Null can also mean that the mount exists but is read-only and has no source.
std::shared_ptr<const graph::Output> ExecOp::GetMount(const std::string& target) const {
  for (const auto& m : mounts_) {
    if (m->target == target) return outputOf(*m);
  }
  return nullptr;
}

std::vector<std::shared_ptr<const graph::Output>> ExecOp::Inputs() const {
  sortMounts();
  std::vector<std::shared_ptr<const graph::Output>> out;
  for (const auto& m : mounts_) {
    if (!m->source) continue;
    // Compares pointers, so two separate output objects for the same content are both listed;
    // marshal merges such inputs by digest and index.
    if (std::find(out.begin(), out.end(), m->source) == out.end()) out.push_back(m->source);
  }
  return out;
}

base::Error ExecOp::Validate(const base::Context& ctx, const Constraints& c) const { return validate(ctx, c); }

// Only success is remembered, until the next AddMount; after a failure the next call checks
// everything again. It descends into the vertices behind the mounts' sources, so a fault further
// down the graph surfaces here.
base::Error ExecOp::validate(const base::Context& ctx, const Constraints& c) const {
  if (isValidated_) return {};
  baseValues values(base_, ctx, c);
  auto args = values.read<std::vector<std::string>>(keyArgs);
  if (!args.ok()) return args.error();
  if (!*args || (*args)->empty()) return base::Error::New("arguments are required");
  auto dir = values.read<std::string>(keyDir);
  if (!dir.ok()) return dir.error();
  if (!*dir || (*dir)->empty()) return base::Error::New("working directory is required");
  for (const auto& m : mounts_) {
    if (!m->source) continue;
    // A deferred state that produced no output stands for an empty file system.
    auto v = m->source->Vertex(ctx, c);
    if (!v) continue;
    NORVAK_RETURN_IF_ERROR(v->Validate(ctx, c));
  }
  isValidated_ = true;
  return {};
}

base::Result<Marshalled> ExecOp::Marshal(const base::Context& ctx, const Constraints& c) const {
  return cache_.Marshal(&c, [&] { return marshal(ctx, c); });
}

// Everything of Marshal under the lock but the cache: the serialised form, not yet digested.
base::Result<Marshalled> ExecOp::marshal(const base::Context& ctx, const Constraints& c) const {
  NORVAK_RETURN_IF_ERROR(validate(ctx, c));
  // The loops below write mounts and number outputs by position, so the order must be settled
  // first.
  sortMounts();
  baseValues values(base_, ctx, c);

  auto envRead = values.read<EnvList>(keyEnv);
  if (!envRead.ok()) return envRead.error();
  EnvList env = envRead->value_or(EnvList());
  if (!ssh.empty()) {
    for (size_t i = 0; i < ssh.size(); ++i) {
      // The name uses the position among all agents: if only the second lacks a target, it gets
      // /run/craftmill/ssh_agent.1. The path is stored back into ssh because the mount written
      // near the end must use the same one.
      if (ssh[i].Target.empty()) ssh[i].Target = fmt::format("/run/craftmill/ssh_agent.{}", i);
    }
    // The variable can name one socket only, so the first agent provides it; its target has been
    // filled in by now.
    env = env.SetDefault("SSH_AUTH_SOCK", ssh[0].Target);
  }
  if (c.Caps) {
    if (c.Caps->Supports("exec.meta.setsdefaultpath")) {
      // The platform of this call decides first, then the operation's own; linux is the fallback
      // when neither is given.
      std::string os = "linux";
      if (c.Platform) {
        os = c.Platform->OS;
      } else if (constraints_.Platform) {
        os = constraints_.Platform->OS;
      }
      env = env.SetDefault("PATH", os == "windows" ? kWindowsDefaultPath : kUnixDefaultPath);
    } else {
      addCap(constraints_, "exec.meta.setsdefaultpath");
    }
  }

  auto args = values.read<std::vector<std::string>>(keyArgs);
  if (!args.ok()) return args.error();
  auto cwd = values.read<std::string>(keyDir);
  if (!cwd.ok()) return cwd.error();
  auto user = values.read<std::string>(keyUser);
  if (!user.ok()) return user.error();
  auto hostname = values.read<std::string>(keyHostname);
  if (!hostname.ok()) return hostname.error();
  auto cgroupParent = values.read<std::string>(keyCgroupParent);
  if (!cgroupParent.ok()) return cgroupParent.error();
  auto exitCodes = values.read<std::vector<int>>(keyValidExitCodes);
  if (!exitCodes.ok()) return exitCodes.error();

  ::pb::Meta meta;
  for (const auto& a : args->value_or(std::vector<std::string>{})) meta.add_args(a);
  for (const auto& e : env.ToArray()) meta.add_env(e);
  meta.set_cwd(cwd->value_or(""));
  meta.set_user(user->value_or(""));
  meta.set_hostname(hostname->value_or(""));
  meta.set_cgroupparent(cgroupParent->value_or(""));
  meta.set_removemountstubsrecursive(true);
  // Written only if the base state sets exit codes, so an unset list asks for no capability.
  if (*exitCodes) {
    for (int code : **exitCodes) meta.add_validexitcodes(static_cast<int32_t>(code));
    addCap(constraints_, "exec.validexitcode");
  }

  auto hosts = values.read<std::vector<HostIP>>(keyExtraHost);
  if (!hosts.ok()) return hosts.error();
  for (const auto& h : hosts->value_or(std::vector<HostIP>{})) {
    auto* hip = meta.add_extrahosts();
    hip->set_host(h.Host);
    hip->set_ip(h.IP);
  }
  auto ulimits = values.read<std::vector<::pb::Ulimit>>(keyUlimit);
  if (!ulimits.ok()) return ulimits.error();
  // Unlike the exit codes, an empty list counts as unset here and requires no capability.
  if (*ulimits && !(*ulimits)->empty()) {
    addCap(constraints_, "exec.meta.ulimit");
    for (const auto& u : **ulimits) *meta.add_ulimit() = u;
  }
  auto network = values.read<::pb::NetMode>(keyNetwork);
  if (!network.ok()) return network.error();
  auto security = values.read<::pb::SecurityMode>(keySecurity);
  if (!security.ok()) return security.error();

  ::pb::ExecOp exec;
  ::pb::NetMode net = network->value_or(::pb::UNSET);
  ::pb::SecurityMode sec = security->value_or(::pb::SANDBOX);
  exec.set_network(net);
  exec.set_security(sec);
  // The capabilities are required only when a mode departs from its default, so a plain process
  // asks for neither.
  if (net != ::pb::UNSET) addCap(constraints_, "exec.meta.network");
  if (sec != ::pb::SANDBOX) addCap(constraints_, "exec.meta.security");
  if (proxyEnv_) {
    auto* p = meta.mutable_proxy_env();
    p->set_http_proxy(proxyEnv_->HTTPProxy);
    p->set_https_proxy(proxyEnv_->HTTPSProxy);
    p->set_ftp_proxy(proxyEnv_->FTPProxy);
    p->set_no_proxy(proxyEnv_->NoProxy);
    p->set_all_proxy(proxyEnv_->AllProxy);
    addCap(constraints_, "exec.meta.proxyenv");
  }
  *exec.mutable_meta() = std::move(meta);
  addCap(constraints_, "exec.meta.base");

  for (const auto& m : mounts_) {
    if (!m->selector.empty()) addCap(constraints_, "exec.mount.selector");
    // A mount counts as one kind at most, and the cache id is tested first: a cache mount with a
    // source requires the cache capabilities but not the bind one.
    if (!m->cacheID.empty()) {
      addCap(constraints_, "exec.mount.cache");
      addCap(constraints_, "exec.mount.cache.sharing");
    } else if (m->tmpfs) {
      addCap(constraints_, "exec.mount.tmpfs");
      if (m->tmpfsOpt.Size > 0) addCap(constraints_, "exec.mount.tmpfs.size");
    } else if (m->source) {
      addCap(constraints_, "exec.mount.bind");
    }
    if (m->contentCache != MountContentCache::Default) addCap(constraints_, "exec.mount.cache.content");
  }
  if (!secrets.empty()) {
    addCap(constraints_, "exec.mount.secret");
    if (std::any_of(secrets.begin(), secrets.end(), [](const SecretInfo& s) { return s.Env.has_value(); })) {
      addCap(constraints_, "exec.secretenv");
    }
  }
  if (!ssh.empty()) addCap(constraints_, "exec.mount.ssh");
  if (!cdiDevices.empty()) {
    addCap(constraints_, "exec.meta.cdi");
    for (const auto& d : cdiDevices) {
      auto* dev = exec.add_cdidevices();
      dev->set_name(d.Name);
      dev->set_optional(d.Optional);
    }
  }

  // A platform given to the operation wins; otherwise the base state's is taken and kept in
  // constraints_ for later calls.
  if (!constraints_.Platform) {
    auto p = values.read<ocispec::Platform>(keyPlatform);
    if (!p.ok()) return p.error();
    if (*p) constraints_.Platform = std::make_shared<const ocispec::Platform>(**p);
  }

  // Comes after all the addCap calls and the platform choice, so that constraints_ is complete
  // when it is passed on.
  auto [op, md] = MarshalConstraints(c, constraints_);
  // Counts only mounts that have an output. With / writable, /cache a cache and /out writable, the
  // outputs are 0, -1 and 1, as mountIndexFn would number them.
  int64_t outIndex = 0;
  for (const auto& m : mounts_) {
    // Stays -1 for a mount that starts out empty.
    int64_t inputIndex = -1;
    // A deferred state that produced no output is an empty file system, as no source is.
    if (m->source && m->source->Vertex(ctx, c)) {
      if (m->tmpfs) return base::Error::New("tmpfs mounts must use scratch");
      auto in = m->source->ToInput(ctx, c);
      if (!in.ok()) return in.error();
      // Mounts of the same content share one input: if / and /src both come from the same digest
      // and index, both refer to input 0 and the operation lists it once.
      for (int i = 0; i < op.inputs_size(); ++i) {
        if (op.inputs(i).digest() == in->digest() && op.inputs(i).index() == in->index()) {
          inputIndex = i;
          break;
        }
      }
      if (inputIndex < 0) {
        inputIndex = op.inputs_size();
        *op.add_inputs() = std::move(*in);
      }
    }
    int64_t outputIndex = -1;
    if (hasOutput(*m)) outputIndex = outIndex++;
    auto* pm = exec.add_mounts();
    pm->set_input(inputIndex);
    pm->set_dest(m->target);
    pm->set_readonly(m->readonly);
    pm->set_output(outputIndex);
    pm->set_selector(m->selector);
    pm->set_mounttype(::pb::BIND);
    if (!m->cacheID.empty()) {
      pm->set_mounttype(::pb::CACHE);
      auto* co = pm->mutable_cacheopt();
      co->set_id(m->cacheID);
      switch (m->cacheSharing) {
        case CacheMountSharingMode::Shared: co->set_sharing(::pb::SHARED); break;
        case CacheMountSharingMode::Private: co->set_sharing(::pb::PRIVATE); break;
        case CacheMountSharingMode::Locked: co->set_sharing(::pb::LOCKED); break;
      }
    }
    if (m->tmpfs) {
      pm->set_mounttype(::pb::TMPFS);
      pm->mutable_tmpfsopt()->set_size(m->tmpfsOpt.Size);
    }
    switch (m->contentCache) {
      case MountContentCache::Default: pm->set_contentcache(::pb::DEFAULT); break;
      case MountContentCache::On: pm->set_contentcache(::pb::ON); break;
      case MountContentCache::Off: pm->set_contentcache(::pb::OFF); break;
    }
  }
  // A secret may have a variable, a target or both, and gets one entry for each that is set.
  for (const auto& s : secrets) {
    if (s.Env) {
      auto* se = exec.add_secretenv();
      se->set_id(s.ID);
      se->set_name(*s.Env);
      se->set_optional(s.Optional);
    }
    if (s.Target) {
      auto* pm = exec.add_mounts();
      // Secrets and agent sockets have no source in the graph, hence no input. They are appended
      // after the ordinary mounts and leave the output numbering alone.
      pm->set_input(-1);
      pm->set_dest(*s.Target);
      pm->set_mounttype(::pb::SECRET);
      ownership(s, pm->mutable_secretopt());
    }
  }
  for (const auto& s : ssh) {
    auto* pm = exec.add_mounts();
    pm->set_input(-1);
    pm->set_dest(s.Target);
    pm->set_mounttype(::pb::SSH);
    ownership(s, pm->mutable_sshopt());
  }
  *op.mutable_exec() = std::move(exec);
  auto bytes = solver::pb::Marshal(op);
  if (!bytes.ok()) return bytes.error();
  return Marshalled{"", std::move(*bytes), std::make_shared<const ::pb::OpMetadata>(std::move(md)),
                    constraints_.SourceLocations};
}

void ConstraintsOpt::SetRunOption(ExecInfo& ei) const { fn_(ei.constraints); }

// Options apply in the order given, so a later one sees and may override what earlier ones did.
// The operation is made only after the last of them.
ExecState State::Run(const std::vector<RunOption>& opts) const {
  ExecInfo ei;
  ei.State = *this;
  for (const auto& o : opts) o.SetRunOption(ei);
  auto exec = NewExecOp(ei.State, ei.ProxyEnv, ei.ReadonlyRootFS, ei.constraints);
  for (const auto& m : ei.Mounts) exec->AddMount(m.Target, m.Source, m.Opts);
  exec->secrets = ei.Secrets;
  exec->ssh = ei.SSH;
  exec->cdiDevices = ei.CDIDevices;
  // Built on this state and not on ei.State, so what state options changed for the process does
  // not carry over to the states that follow.
  return ExecState(WithOutput(exec->Output()), exec);
}

// Adds the mount to the operation shared by every copy of this exec state, so outputs taken
// earlier may be renumbered. The returned state keeps the source's values and differs in its
// output.
State ExecState::AddMount(const std::string& target, const graph::State& source, const std::vector<MountOption>& opts) const {
  return source.WithOutput(exec_->AddMount(target, source.Output(), opts));
}

State ExecState::GetMount(const std::string& target) const { return NewState(exec_->GetMount(target)); }

}  // namespace norvak::buildengine::client::graph
