/*
 * Builds chains of file actions and turns them into one protobuf file operation. A chain is a
 * linked list of nodes running from the last action back to the first; nodes are copied rather
 * than changed, so chains can share their beginnings. NewFileOp binds a chain to a state, which
 * supplies the base input and the directory for relative paths. On marshalling, marshalState walks
 * the nodes depth first to number inputs and actions, then toProto writes each action and the
 * relative numbers are shifted past the inputs. Errors met while building are kept in the node and
 * reported at that point.
 */
#include "buildengine/client/graph/fileop.h"

#include <algorithm>
#include <map>

#include "platform/filepath.h"

namespace norvak::buildengine::client::graph {

namespace {

struct actionMkdir {
  std::string file;
  uint32_t mode = 0;
  MkdirInfo info;
};
struct actionMkfile {
  std::string file;
  uint32_t mode = 0;
  std::string dt;
  MkfileInfo info;
};
struct actionSymlink {
  std::string oldpath, newpath;
  SymlinkInfo info;
};
struct actionRm {
  std::string file;
  RmInfo info;
};
// The source is either state or fas. With neither set, marshalling fails, unless state is present
// without an output, which stands for an empty source.
struct actionCopy {
  std::optional<State> state;
  FileAction fas;  // a bound chain, or empty
  std::string src, dest;
  CopyInfo info;
};

// Options run in the order given, so a later one overrides an earlier one that sets the same
// field.
template <typename Info, typename Opt>
Info options(const std::vector<Opt>& opts) {
  Info info;
  for (const auto& o : opts) o.Set(info);
  return info;
}

}  // namespace

// One link of a chain. Nodes are shared between chains through const pointers, so append and bind
// work on copies.
struct FileAction::node {
  // Unset until bind fills it; an action appended after WithState has none until the chain is
  // bound again.
  std::optional<State> state;
  std::shared_ptr<const node> prev;
  std::variant<actionMkdir, actionMkfile, actionSymlink, actionRm, actionCopy> action;
  // Set by Copy for an unusable input and returned by marshalState::add, which lets calls be
  // chained without checking each one.
  base::Error err;
};

namespace {
FileAction::node one(decltype(FileAction::node::action) a, base::Error err = {}) {
  FileAction::node n;
  n.action = std::move(a);
  n.err = std::move(err);
  return n;
}
}  // namespace

// Links a copy of one's last node behind this chain. Any prev that node already had is replaced,
// so one is expected to hold a single action. This chain stays as it was, and two different
// actions can be appended to the same beginning.
FileAction FileAction::append(FileAction one) const {
  auto n = std::make_shared<node>(*one.node_);
  n->prev = node_;
  return FileAction(std::move(n));
}

FileAction Mkdir(const std::string& p, uint32_t mode, const std::vector<MkdirOption>& opts) {
  return FileAction().Mkdir(p, mode, opts);
}
FileAction Mkfile(const std::string& p, uint32_t mode, std::string data, const std::vector<MkfileOption>& opts) {
  return FileAction().Mkfile(p, mode, std::move(data), opts);
}
FileAction Symlink(const std::string& oldpath, const std::string& newpath, const std::vector<SymlinkOption>& opts) {
  return FileAction().Symlink(oldpath, newpath, opts);
}
FileAction Rm(const std::string& p, const std::vector<RmOption>& opts) { return FileAction().Rm(p, opts); }
FileAction Copy(const CopyInput& input, const std::string& src, const std::string& dest, const std::vector<CopyOption>& opts) {
  return FileAction().Copy(input, src, dest, opts);
}

FileAction FileAction::Mkdir(const std::string& p, uint32_t mode, const std::vector<MkdirOption>& opts) const {
  return append(FileAction(std::make_shared<node>(one(actionMkdir{p, mode, options<MkdirInfo>(opts)}))));
}

FileAction FileAction::Mkfile(const std::string& p, uint32_t mode, std::string data,
                              const std::vector<MkfileOption>& opts) const {
  return append(FileAction(std::make_shared<node>(one(actionMkfile{p, mode, std::move(data), options<MkfileInfo>(opts)}))));
}

FileAction FileAction::Symlink(const std::string& oldpath, const std::string& newpath,
                               const std::vector<SymlinkOption>& opts) const {
  return append(FileAction(std::make_shared<node>(one(actionSymlink{oldpath, newpath, options<SymlinkInfo>(opts)}))));
}

FileAction FileAction::Rm(const std::string& p, const std::vector<RmOption>& opts) const {
  return append(FileAction(std::make_shared<node>(one(actionRm{p, options<RmInfo>(opts)}))));
}

FileAction FileAction::Copy(const CopyInput& input, const std::string& src, const std::string& dest,
                            const std::vector<CopyOption>& opts) const {
  actionCopy c{std::nullopt, FileAction(), src, dest, options<CopyInfo>(opts)};
  base::Error err;
  if (const auto* s = std::get_if<State>(&input.value())) {
    c.state = *s;
  } else if (const auto* f = std::get_if<fileActionWithState>(&input.value())) {
    // The source chain keeps the state it was bound to; binding the outer chain later copies the
    // pointer and does not rebind it.
    c.fas = f->FileAction;
  } else {
    err = base::Error::New("invalid input type <nil> for copy");
  }
  return append(FileAction(std::make_shared<node>(one(std::move(c), std::move(err)))));
}

// Copies every node back to the first and sets the same state on each, replacing an earlier
// binding. The recursion ends at the empty chain, which is returned as it is.
FileAction FileAction::bind(const State& s) const {
  if (!node_) return *this;
  auto n = std::make_shared<node>(*node_);
  n->prev = FileAction(node_->prev).bind(s).node_;
  n->state = s;
  return FileAction(std::move(n));
}

fileActionWithState FileAction::WithState(const State& s) const { return fileActionWithState(bind(s)); }

// The result is a plain FileAction: earlier actions keep their state, the new one has none. To use
// it as a copy source, call WithState again.
FileAction fileActionWithState::Mkdir(const std::string& p, uint32_t mode, const std::vector<MkdirOption>& opts) const {
  return FileAction.Mkdir(p, mode, opts);
}
FileAction fileActionWithState::Mkfile(const std::string& p, uint32_t mode, std::string data,
                                       const std::vector<MkfileOption>& opts) const {
  return FileAction.Mkfile(p, mode, std::move(data), opts);
}
FileAction fileActionWithState::Symlink(const std::string& oldpath, const std::string& newpath,
                                        const std::vector<SymlinkOption>& opts) const {
  return FileAction.Symlink(oldpath, newpath, opts);
}
FileAction fileActionWithState::Rm(const std::string& p, const std::vector<RmOption>& opts) const {
  return FileAction.Rm(p, opts);
}
FileAction fileActionWithState::Copy(const CopyInput& input, const std::string& src, const std::string& dest,
                                     const std::vector<CopyOption>& opts) const {
  return FileAction.Copy(input, src, dest, opts);
}
fileActionWithState fileActionWithState::WithState(const State& s) const { return FileAction.WithState(s); }

// Rebinds the whole chain to s, so a state given earlier through WithState doesn't survive here,
// except inside the source chains of copies.
std::shared_ptr<FileOp> NewFileOp(const State& s, const FileAction& action, Constraints c) {
  return std::make_shared<FileOp>(action.bind(s), std::move(c));
}

State State::File(const FileAction& action, const std::vector<ConstraintsOpt>& opts) const {
  Constraints c;
  for (const auto& o : opts) o.SetConstraintsOption(c);
  return WithOutput(NewFileOp(*this, action, std::move(c))->Output());
}

// The returned pointer refers to the output_ member but shares ownership of the whole FileOp, so
// holding an output keeps its operation alive. The FileOp must itself be owned by a shared_ptr.
std::shared_ptr<const graph::Output> FileOp::Output() const { return std::shared_ptr<const graph::Output>(shared_from_this(), &output_); }

namespace {

// Collects outputs from the last action to the first, going into copy source chains as well. Null
// outputs are skipped and duplicates are found by pointer. The order differs from the marshalled
// inputs: copying from A and then from B onto base gives base, B, A here but base, A, B in the
// operation.
void addInputsOf(const std::shared_ptr<const FileAction::node>& n, std::vector<std::shared_ptr<const graph::Output>>& out) {
  auto add = [&out](const std::shared_ptr<const graph::Output>& o) {
    if (o && std::find(out.begin(), out.end(), o) == out.end()) out.push_back(o);
  };
  for (const FileAction::node* a = n.get(); a != nullptr; a = a->prev.get()) {
    if (a->state) add(a->state->Output());
    if (const auto* c = std::get_if<actionCopy>(&a->action)) {
      if (c->state) {
        add(c->state->Output());
      } else if (!c->fas.Empty()) {
        addInputsOf(c->fas.last(), out);
      }
    }
  }
}

}  // namespace

std::vector<std::shared_ptr<const graph::Output>> FileOp::Inputs() const {
  std::vector<std::shared_ptr<const graph::Output>> out;
  addInputsOf(action_.last(), out);
  return out;
}

// Rejects just the empty chain, which also guarantees marshal a last node to work from. Faults of
// single actions come up later, in marshalState::add.
base::Error FileOp::Validate(const base::Context&, const Constraints&) const {
  if (isValidated_) return {};
  if (action_.Empty()) return base::Error::New("action is required");
  isValidated_ = true;
  return {};
}

base::Result<Marshalled> FileOp::Marshal(const base::Context& ctx, const Constraints& c) const {
  return cache_.Marshal(&c, [&] { return marshal(ctx, c); });
}

namespace {

// Where one action gets its data. Plain indices point into marshalState::inputs, the relative ones
// into marshalState::actions, and -1 means none.
struct actionState {
  // The input of the bound state. Later actions in a chain need it too, since owner names refer to
  // it even when the data comes from the previous action.
  int64_t base = -1;
  int64_t input = -1;
  std::optional<int64_t> inputRelative;  // the target of the previous action
  int64_t input2 = -1;
  std::optional<int64_t> input2Relative;  // the target of a source chain's last action
  int64_t target = 0;
  const FileAction::node* fa = nullptr;
};

struct marshalState {
  const base::Context& ctx;
  const Constraints& c;
  // Keyed by node address, so a source chain used by two copies is written once and both refer to
  // it.
  std::map<const FileAction::node*, actionState> visited;
  std::vector<::pb::Input> inputs;
  std::vector<actionState> actions;

  // Returns the index of o, adding it if it is new. Digest and index must both match, because two
  // outputs of one operation are different inputs.
  base::Result<int64_t> addInput(const graph::Output& o) {
    auto in = o.ToInput(ctx, c);
    if (!in.ok()) return in.error();
    for (size_t i = 0; i < inputs.size(); ++i) {
      if (inputs[i].digest() == in->digest() && inputs[i].index() == in->index()) return static_cast<int64_t>(i);
    }
    inputs.push_back(std::move(*in));
    return static_cast<int64_t>(inputs.size() - 1);
  }

  // Adds fa after everything it depends on: first the previous action, then a copy's source chain,
  // then itself. References therefore point to lower positions, and the action first asked for
  // ends up last. Since fa's own error is checked before the recursion, a fault in a later action
  // is reported ahead of one in an earlier action.
  base::Result<actionState> add(const FileAction::node* fa) {
    if (auto it = visited.find(fa); it != visited.end()) return it->second;
    if (fa->err) return fa->err;
    std::optional<actionState> prev;
    if (fa->prev) {
      auto p = add(fa->prev.get());
      if (!p.ok()) return p.error();
      prev = *p;
    }
    actionState st;
    st.fa = fa;
    if (fa->state && fa->state->Output()) {
      auto i = addInput(*fa->state->Output());
      if (!i.ok()) return i.error();
      st.base = *i;
    }
    if (prev) {
      st.inputRelative = prev->target;
    } else {
      st.input = st.base;
    }
    if (const auto* cp = std::get_if<actionCopy>(&fa->action)) {
      if (cp->state) {
        // A source state without an output is allowed and leaves input2 at -1.
        if (auto o = cp->state->Output()) {
          auto i = addInput(*o);
          if (!i.ok()) return i.error();
          st.input2 = *i;
        }
      } else if (!cp->fas.Empty()) {
        auto src = add(cp->fas.last().get());
        if (!src.ok()) return src.error();
        st.input2Relative = src->target;
      } else {
        return base::Error::New("invalid empty source for copy");
      }
    }
    // Read only now, because the recursive calls above have appended their own actions.
    st.target = static_cast<int64_t>(actions.size());
    visited[fa] = st;
    actions.push_back(st);
    return st;
  }
};

// p made absolute against parent and cleaned; a copy's destination keeps the trailing slash, or
// the trailing "/.", that says "into this directory".
std::string normalizePath(const std::string& parent, const std::string& p, bool keepSlash) {
  std::string out = platform::Clean(p);
  if (out.empty() || out.front() != '/') out = platform::Join("/", parent, out);
  if (keepSlash) {
    // Cleaning has dropped the ending, so the original p is tested. With parent "/work", "app/"
    // becomes "/work/app/" and "app/." becomes "/work/app/."; for "/" nothing is added, and "/."
    // gives "/." without a double slash.
    if (p.ends_with("/") && !out.ends_with("/")) {
      out += "/";
    } else if (p.size() >= 2 && p.ends_with("/.")) {
      out += out == "/" ? "." : "/.";
    }
  }
  return out;
}

// Nanoseconds since the epoch, or -1 when no time was given, which keeps an explicit time of zero
// distinct.
int64_t timestamp(const std::optional<Time>& t) {
  if (!t) return -1;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count();
}

// A name takes precedence over the number and carries the index of the input it belongs to.
void userOpt(const UserOpt& u, int64_t base, ::pb::UserOpt* out) {
  if (!u.Name.empty()) {
    out->mutable_byname()->set_name(u.Name);
    out->mutable_byname()->set_input(base);
  } else {
    out->set_byid(static_cast<uint32_t>(u.UID));
  }
}

template <typename M>
void setOwner(const std::optional<ChownOpt>& c, int64_t base, M* msg) {
  if (!c) return;
  auto* o = msg->mutable_owner();
  if (c->User) userOpt(*c->User, base, o->mutable_user());
  if (c->Group) userOpt(*c->Group, base, o->mutable_group());
}

// Makes the source path absolute against the directory of the source, not of the destination:
// "bin/app" from a state in "/work" gives "/work/bin/app". A source chain uses the state of its
// last action; if that is unbound, the path stays relative.
base::Result<std::string> copySource(const base::Context& ctx, const actionCopy& cp) {
  std::string p = platform::Clean(cp.src);
  // Must come before the test for a leading slash, so that "\dir" also counts as absolute.
  std::replace(p.begin(), p.end(), '\\', '/');
  std::string dir = "/";
  if (p.empty() || p.front() != '/') {
    const State* from = cp.state ? &*cp.state : (cp.fas.last() && cp.fas.last()->state ? &*cp.fas.last()->state : nullptr);
    dir.clear();
    if (from) {
      auto d = from->GetDir(ctx);
      if (!d.ok()) return d.error();
      dir = *d;
    }
  }
  return platform::Join(dir, p);
}

base::Error toProto(const base::Context& ctx, const FileAction::node& n, const std::string& parent, int64_t base,
                    ::pb::FileAction* out) {
  if (const auto* a = std::get_if<actionMkdir>(&n.action)) {
    auto* m = out->mutable_mkdir();
    m->set_path(normalizePath(parent, a->file, false));
    // Keeps the permission bits only: 04755 is sent as 0755. The numeric mode of a copy is not
    // masked this way.
    m->set_mode(static_cast<int32_t>(a->mode & 0777));
    m->set_makeparents(a->info.MakeParents);
    setOwner(a->info.ChownOpt, base, m);
    m->set_timestamp(timestamp(a->info.CreatedTime));
  } else if (const auto* a = std::get_if<actionMkfile>(&n.action)) {
    auto* m = out->mutable_mkfile();
    m->set_path(normalizePath(parent, a->file, false));
    m->set_mode(static_cast<int32_t>(a->mode & 0777));
    m->set_data(a->dt);
    setOwner(a->info.ChownOpt, base, m);
    m->set_timestamp(timestamp(a->info.CreatedTime));
  } else if (const auto* a = std::get_if<actionSymlink>(&n.action)) {
    auto* m = out->mutable_symlink();
    // Both paths are sent as given; parent is not applied to either.
    m->set_oldpath(a->oldpath);
    m->set_newpath(a->newpath);
    setOwner(a->info.ChownOpt, base, m);
    m->set_timestamp(timestamp(a->info.CreatedTime));
  } else if (const auto* a = std::get_if<actionRm>(&n.action)) {
    auto* m = out->mutable_rm();
    m->set_path(normalizePath(parent, a->file, false));
    m->set_allownotfound(a->info.AllowNotFound);
    m->set_allowwildcard(a->info.AllowWildcard);
  } else if (const auto* a = std::get_if<actionCopy>(&n.action)) {
    auto src = copySource(ctx, *a);
    if (!src.ok()) return src.error();
    auto* m = out->mutable_copy();
    const CopyInfo& i = a->info;
    m->set_src(*src);
    m->set_dest(normalizePath(parent, a->dest, true));
    setOwner(i.ChownOpt, base, m);
    // -1 marks that no mode was requested, so an explicit mode of 0 remains possible. A mode
    // string goes into its own field and leaves the numeric one unset.
    if (!i.Mode) {
      m->set_mode(-1);
    } else if (!i.Mode->ModeStr.empty()) {
      m->set_modestr(i.Mode->ModeStr);
    } else {
      m->set_mode(static_cast<int32_t>(i.Mode->Mode));
    }
    m->set_followsymlink(i.FollowSymlinks);
    m->set_dircopycontents(i.CopyDirContentsOnly);
    m->set_attemptunpacknorvakcompatibility(i.AttemptUnpack);
    m->set_createdestpath(i.CreateDestPath);
    m->set_allowwildcard(i.AllowWildcard);
    m->set_allowemptywildcard(i.AllowEmptyWildcard);
    m->set_timestamp(timestamp(i.CreatedTime));
    for (const auto& p : i.IncludePatterns) m->add_include_patterns(p);
    for (const auto& p : i.ExcludePatterns) m->add_exclude_patterns(p);
    m->set_alwaysreplaceexistingdestpaths(i.AlwaysReplaceExistingDestPaths);
  }
  return {};
}

// Asks for a capability only when the action uses the feature, so a chain without these features
// needs nothing beyond "file.base".
void addCaps(const FileAction::node& n, Constraints& c) {
  if (std::holds_alternative<actionSymlink>(n.action)) addCap(c, "file.symlink.create");
  if (const auto* cp = std::get_if<actionCopy>(&n.action)) {
    if (!cp->info.IncludePatterns.empty() || !cp->info.ExcludePatterns.empty()) {
      addCap(c, "file.copy.includeexcludepatterns");
    }
    if (cp->info.AlwaysReplaceExistingDestPaths) addCap(c, "file.copy.alwaysreplaceexistingdestpaths");
    if (cp->info.Mode && !cp->info.Mode->ModeStr.empty()) addCap(c, "file.copy.modestring");
  }
}

}  // namespace

base::Result<Marshalled> FileOp::marshal(const base::Context& ctx, const Constraints& c) const {
  NORVAK_RETURN_IF_ERROR(Validate(ctx, c));
  addCap(constraints_, "file.base");
  const auto& last = action_.last();
  // A platform set explicitly on the operation wins over the one from the bound state.
  if (!constraints_.Platform && last->state) {
    auto p = last->state->lookupValue(keyPlatform, ctx, c);
    if (!p.ok()) return p.error();
    if (p->has_value()) constraints_.Platform = std::make_shared<const ocispec::Platform>(std::any_cast<ocispec::Platform>(*p));
  }
  marshalState ms{ctx, c, {}, {}, {}};
  auto top = ms.add(last.get());
  if (!top.ok()) return top.error();
  // Has to happen before MarshalConstraints, which reads constraints_ to build the operation and
  // its metadata.
  for (const auto& a : ms.actions) addCaps(*a.fa, constraints_);

  auto [op, md] = MarshalConstraints(c, constraints_);
  // The actions are the same on every platform.
  op.clear_platform();
  auto* file = op.mutable_file();
  for (const auto& in : ms.inputs) *op.add_inputs() = in;
  int64_t n = static_cast<int64_t>(ms.inputs.size());
  for (size_t i = 0; i < ms.actions.size(); ++i) {
    const auto& st = ms.actions[i];
    std::string parent;
    // Each action resolves paths against its own state, so actions of a copy's source chain use
    // that chain's directory.
    if (st.fa->state) {
      auto d = st.fa->state->GetDir(ctx);
      if (!d.ok()) return d.error();
      parent = *d;
    }
    auto* fa = file->add_actions();
    NORVAK_RETURN_IF_ERROR(toProto(ctx, *st.fa, parent, st.base, fa));
    // Inputs and action results share one numbering, inputs first. Take a mkdir on A followed by a
    // copy from a mkfile on B: there are n = 2 inputs, and the actions are mkdir 0, mkfile 1, copy
    // 2. The copy then gets input 2 + 0 = 2 and secondary input 2 + 1 = 3.
    fa->set_input(st.inputRelative ? n + *st.inputRelative : st.input);
    fa->set_secondaryinput(st.input2Relative ? n + *st.input2Relative : st.input2);
    // The last action is the one the chain ends with, and its result becomes output 0; the others
    // are intermediate and get -1.
    fa->set_output(i + 1 == ms.actions.size() ? 0 : -1);
  }
  auto bytes = solver::pb::Marshal(op);
  if (!bytes.ok()) return bytes.error();
  return Marshalled{"", std::move(*bytes), std::make_shared<const ::pb::OpMetadata>(std::move(md)),
                    constraints_.SourceLocations};
}

}  // namespace norvak::buildengine::client::graph
