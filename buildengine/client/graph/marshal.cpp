/*
 * Turns a State into a flat Definition and converts definitions to and from their message form.
 * State::Marshal settles the constraints, walks the vertices depth first so that inputs precede
 * the operations using them, and ends the list with a terminal operation that points at the
 * result. An operation is known by the digest of its bytes, which also keys its metadata and
 * source locations. The walk feeds a sourceMapCollector, which is marshalled last, once the
 * locations are indexed, and may call State::Marshal again for states held by source maps.
 */
#include <set>
#include <map>

#include "buildengine/client/graph/graph.h"
#include "common/pkg/protosupport/protosupport.h"

namespace norvak::buildengine::client::graph {

::pb::OpMetadata OpMetadata::ToPB() const {
  ::pb::OpMetadata md;
  md.set_ignore_cache(IgnoreCache);
  if (Description) md.mutable_description()->insert(Description->begin(), Description->end());
  // Absent optional parts stay unset in the message, so FromPB can tell them from empty ones.
  if (ExportCache) *md.mutable_export_cache() = *ExportCache;
  if (ProgressGroup) *md.mutable_progress_group() = *ProgressGroup;
  if (Caps) md.mutable_caps()->insert(Caps->begin(), Caps->end());
  return md;
}

void OpMetadata::FromPB(const ::pb::OpMetadata* md) {
  // A null message leaves the record as it was; any other replaces the fields below, clearing
  // those it does not carry.
  if (md == nullptr) return;
  IgnoreCache = md->ignore_cache();
  // A message's map has no presence of its own: an empty one stands for none.
  if (md->description().empty()) {
    Description.reset();
  } else {
    Description.emplace(md->description().begin(), md->description().end());
  }
  ExportCache = md->has_export_cache() ? std::make_shared<const ::pb::ExportCache>(md->export_cache()) : nullptr;
  ProgressGroup = md->has_progress_group() ? std::make_shared<const ::pb::ProgressGroup>(md->progress_group()) : nullptr;
  if (md->caps().empty()) {
    Caps.reset();
  } else {
    Caps.emplace(md->caps().begin(), md->caps().end());
  }
}

// The second record wins: maps merge key by key, while ExportCache and ProgressGroup are replaced
// whole. Descriptions {a:1, b:2} and {b:3} give {a:1, b:3}.
OpMetadata mergeMetadata(OpMetadata m1, const OpMetadata& m2) {
  // A merge can only switch this on: false in m2 does not undo true in m1.
  if (m2.IgnoreCache) m1.IgnoreCache = true;
  if (m2.Description && !m2.Description->empty()) {
    if (!m1.Description) m1.Description.emplace();
    for (const auto& [k, v] : *m2.Description) (*m1.Description)[k] = v;
  }
  if (m2.ExportCache) m1.ExportCache = m2.ExportCache;
  if (m2.Caps) {
    if (!m1.Caps) m1.Caps.emplace();
    // The value in m2 is disregarded: a capability that is named at all ends up true.
    for (const auto& [k, v] : *m2.Caps) (*m1.Caps)[k] = true;
  }
  if (m2.ProgressGroup) m1.ProgressGroup = m2.ProgressGroup;
  return m1;
}

std::pair<::pb::Op, ::pb::OpMetadata> MarshalConstraints(const Constraints& base, const Constraints& override) {
  // Only the platform, the worker filter and the metadata go into the operation: nothing else of
  // the records is copied.
  const ocispec::Platform* platform = override.Platform ? override.Platform.get() : base.Platform.get();
  static const ocispec::Platform* fallback = new ocispec::Platform(DefaultPlatform());
  if (platform == nullptr) platform = fallback;
  ::pb::Op op;
  auto* p = op.mutable_platform();
  p->set_architecture(platform->Architecture);
  p->set_os(platform->OS);
  p->set_variant(platform->Variant);
  p->set_osversion(platform->OSVersion);
  for (const auto& f : platform->OSFeatures) p->add_osfeatures(f);
  auto* wc = op.mutable_constraints();
  // Filters add up instead of overriding. Their order, base first, is part of the serialised
  // bytes.
  for (const auto& f : base.WorkerConstraints) wc->add_filter(f);
  for (const auto& f : override.WorkerConstraints) wc->add_filter(f);
  return {std::move(op), mergeMetadata(base.Metadata, override.Metadata).ToPB()};
}

base::Result<Marshalled> MarshalCache::Instance::Load(const Constraints* c) const {
  if (cache_->cache_) {
    // An address alone does not identify a record, since a later Constraints may be allocated
    // where an earlier one was freed. The LocalUniqueID stored beside the result tells them apart.
    auto it = cache_->cache_->find(c);
    if (it != cache_->cache_->end() && it->second.first == (c ? c->LocalUniqueID : std::string())) {
      return it->second.second;
    }
  }
  return base::Error::New("not found");
}

Marshalled MarshalCache::Instance::Store(std::string bytes, std::shared_ptr<const ::pb::OpMetadata> md,
                                         std::vector<std::shared_ptr<const SourceLocation>> srcs, const Constraints* c) {
  // Braced members are initialised left to right, so the digest is taken before the bytes are
  // moved out.
  Marshalled m{protosupport::DigestOf(bytes), std::move(bytes), std::move(md), std::move(srcs)};
  if (!cache_->cache_) cache_->cache_.emplace();
  (*cache_->cache_)[c] = {c ? c->LocalUniqueID : std::string(), m};
  return m;
}

base::Result<Marshalled> MarshalCache::Marshal(const Constraints* c,
                                               const std::function<base::Result<Marshalled>()>& build) const {
  auto inst = Acquire();
  if (auto hit = inst.Load(c); hit.ok()) return hit;
  // The same inst serves the lookup and the store. A failed build is returned without being
  // stored, so the next call builds again.
  auto m = build();
  if (!m.ok()) return m.error();
  return inst.Store(std::move(m->Bytes), std::move(m->Metadata), std::move(m->Sources), c);
}

void addCap(Constraints& c, const std::string& id) {
  if (!c.Metadata.Caps) c.Metadata.Caps.emplace();
  (*c.Metadata.Caps)[id] = true;
}

::pb::Definition Definition::ToPB() const {
  ::pb::Definition out;
  for (const auto& d : Def) out.add_def(d);
  if (Source) *out.mutable_source() = *Source;
  for (const auto& [dgst, md] : Metadata) (*out.mutable_metadata())[dgst] = md.ToPB();
  return out;
}

void Definition::FromPB(const ::pb::Definition& def) {
  Def.assign(def.def().begin(), def.def().end());
  Source = def.has_source() ? std::make_shared<const ::pb::Source>(def.source()) : nullptr;
  // Old entries go first, so a reused Definition holds only what the message carries.
  Metadata.clear();
  for (const auto& [dgst, md] : def.metadata()) {
    OpMetadata m;
    m.FromPB(&md);
    Metadata[dgst] = std::move(m);
  }
}

// The last operation is the terminal one that State::Marshal appends, and its first input names
// the digest of the real result. No operations, or no inputs on the last, gives an empty string;
// bytes that do not parse give an error.
base::Result<std::string> Definition::Head() const {
  if (Def.empty()) return std::string();
  ::pb::Op op;
  NORVAK_RETURN_IF_ERROR(protosupport::Unmarshal(Def.back(), op));
  if (op.inputs().empty()) return std::string();
  return op.inputs(0).digest();
}

namespace {

// State of one traversal. vertices keeps a shared vertex from being visited twice, while digests
// keeps distinct vertices with identical bytes from being listed twice.
struct walk {
  const base::Context& ctx;
  const Constraints& c;
  Definition& def;
  sourceMapCollector& sources;
  std::set<std::string> digests;
  // Held for the walk, so that no address seen is taken by another vertex meanwhile.
  std::map<const Vertex*, std::shared_ptr<const Vertex>> vertices;

  base::Error marshal(const std::shared_ptr<const Vertex>& v) {
    if (vertices.count(v.get()) != 0) return {};
    for (const auto& in : v->Inputs()) {
      auto iv = in->Vertex(ctx, c);
      // An input can lack a vertex, as when an async state resolves to one without output; it adds
      // no operation.
      if (!iv) continue;
      NORVAK_RETURN_IF_ERROR(marshal(iv));
    }
    // Comes after the recursion, which is what places an operation behind its inputs in Def.
    auto m = v->Marshal(ctx, c);
    if (!m.ok()) return m.error();
    vertices.emplace(v.get(), v);
    if (m->Metadata) {
      OpMetadata md;
      md.FromPB(m->Metadata.get());
      // Vertices that serialise alike share this slot, so their metadata is merged, not
      // overwritten.
      auto& slot = def.Metadata[m->Digest];
      slot = mergeMetadata(std::move(slot), md);
    }
    sources.Add(m->Digest, m->Sources);
    if (digests.insert(m->Digest).second) def.Def.push_back(std::move(m->Bytes));
    return {};
  }
};

}  // namespace

base::Result<std::shared_ptr<Definition>> State::Marshal(const base::Context& ctx, const std::vector<ConstraintsOpt>& opts) const {
  // Options run in order and later ones overwrite, so a default platform yields to one passed in
  // opts.
  std::vector<ConstraintsOpt> all = opts_;
  all.insert(all.end(), opts.begin(), opts.end());
  auto c = std::make_shared<const Constraints>(NewConstraints(all));
  auto def = std::make_shared<Definition>();
  def->Constraints = c;
  auto o = Output();
  // A state without a vertex gives a definition with constraints but no operations, not even a
  // terminal one.
  if (!o || !o->Vertex(ctx, *c)) return def;
  sourceMapCollector sources;
  walk w{ctx, *c, *def, sources, {}, {}};
  NORVAK_RETURN_IF_ERROR(w.marshal(o->Vertex(ctx, *c)));
  // Uses the constraints of the walk; under others the digest could name an operation that is not
  // in Def.
  auto in = o->ToInput(ctx, *c);
  if (!in.ok()) return in.error();
  ::pb::Op terminal;
  *terminal.add_inputs() = *in;
  auto bytes = solver::pb::Marshal(terminal);
  if (!bytes.ok()) return bytes.error();
  std::string dgst = protosupport::DigestOf(*bytes);
  def->Def.push_back(std::move(*bytes));
  OpMetadata md = def->Metadata[dgst];
  // The terminal operation sums up the capabilities of the graph: a single operation with
  // IgnoreCache set adds meta.ignorecache to the two fixed names.
  md.Caps = std::map<std::string, bool>{{"constraints", true}, {"platform", true}};
  for (const auto& [_, m] : def->Metadata) {
    if (m.IgnoreCache) (*md.Caps)["meta.ignorecache"] = true;
    if (m.Description) (*md.Caps)["meta.description"] = true;
    if (m.ExportCache) (*md.Caps)["meta.exportcache"] = true;
  }
  def->Metadata[dgst] = std::move(md);
  // A map's own state is marshalled under the caller's options alone: the defaults belong to
  // this state, not to the sources it was made from.
  auto src = sources.Marshal(ctx, opts);
  if (!src.ok()) return src.error();
  def->Source = *src;
  return def;
}

std::shared_ptr<const Definition> SourceMap::Definition() const {
  // SetDefinition can replace def_ through a const map while another thread reads it, hence the
  // lock.
  std::lock_guard lock(mu_);
  return def_;
}

void SourceMap::SetDefinition(std::shared_ptr<const graph::Definition> def) const {
  std::lock_guard lock(mu_);
  def_ = std::move(def);
}

std::shared_ptr<SourceMap> NewSourceMap(std::optional<State> state, std::string filename, std::string language,
                                        std::string data) {
  return std::make_shared<SourceMap>(std::move(state), std::move(filename), std::move(language), std::move(data));
}

ConstraintsOpt Location(std::shared_ptr<const SourceMap> m, std::vector<::pb::Range> ranges) {
  // The null test runs before m is moved. Without a map the option attaches nothing.
  auto loc = m ? std::make_shared<const SourceLocation>(SourceLocation{std::move(m), std::move(ranges)}) : nullptr;
  return ConstraintsOpt([loc](Constraints& c) {
    if (loc) c.SourceLocations.push_back(loc);
  });
}

bool equalSourceMap(const SourceMap* a, const SourceMap* b) {
  if (a == nullptr || b == nullptr) return false;
  if (a->Filename != b->Filename || a->Language != b->Language || a->Data != b->Data) return false;
  auto da = a->Definition();
  auto db = b->Definition();
  // With no operation in the first definition there is no terminal operation to compare: the
  // texts decide, as they do without definitions.
  if (!da || !db || da->Def.empty()) return true;
  if (da->Def.size() != db->Def.size()) return false;
  // The terminal operation names the digest of the head, so comparing it stands in for comparing
  // the whole lists.
  return da->Def.back() == db->Def.back();
}

void sourceMapCollector::Add(const std::string& dgst, const std::vector<std::shared_ptr<const SourceLocation>>& locs) {
  for (const auto& l : locs) {
    // Keyed by address, so a known map skips the comparison below. An equal map at another address
    // takes the first one's index: after A and B, a copy of A gets 0.
    if (index_.count(l->SourceMap.get()) != 0) continue;
    int idx = -1;
    for (size_t i = 0; i < maps_.size(); ++i) {
      if (equalSourceMap(maps_[i].get(), l->SourceMap.get())) {
        idx = static_cast<int>(i);
        break;
      }
    }
    if (idx < 0) {
      idx = static_cast<int>(maps_.size());
      maps_.push_back(l->SourceMap);
    }
    index_[l->SourceMap.get()] = idx;
  }
  // Returns before the subscript below, which would create an empty entry for the digest.
  if (locs.empty()) return;
  auto& list = locations_[dgst];
  list.insert(list.end(), locs.begin(), locs.end());
}

base::Result<std::shared_ptr<const ::pb::Source>> sourceMapCollector::Marshal(const base::Context& ctx,
                                                                              const std::vector<ConstraintsOpt>& opts) {
  auto src = std::make_shared<::pb::Source>();
  for (const auto& m : maps_) {
    auto def = m->Definition();
    // The result is stored on the map, so later calls reuse it whatever options they bring.
    if (!def && m->State) {
      auto made = m->State->Marshal(ctx, opts);
      if (!made.ok()) return made.error();
      def = *made;
      m->SetDefinition(def);
    }
    // Infos follow the order of maps_, which makes the indexes from Add valid in the message.
    auto* info = src->add_infos();
    info->set_filename(m->Filename);
    info->set_data(m->Data);
    info->set_language(m->Language);
    if (def) *info->mutable_definition() = def->ToPB();
  }
  for (const auto& [dgst, locs] : locations_) {
    auto& out = (*src->mutable_locations())[dgst];
    for (const auto& l : locs) {
      auto* loc = out.add_locations();
      // The lookup cannot miss, because Add indexes the map of a location before keeping the
      // location.
      loc->set_sourceindex(index_.at(l->SourceMap.get()));
      for (const auto& r : l->Ranges) *loc->add_ranges() = r;
    }
  }
  return std::shared_ptr<const ::pb::Source>(std::move(src));
}

}  // namespace norvak::buildengine::client::graph
