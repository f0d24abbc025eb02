/*
 * Turns a received, already serialised build graph into a vertex that can be built upon. New
 * parses the operations into tables keyed by digest; a DefinitionOp is then little more than a
 * digest and an output index into those tables, and Inputs steps to further ones that share them.
 * Marshal hands back the received bytes and metadata as they came. A digest that the tables lack
 * passes New and is refused by Validate, which Marshal runs first. An empty digest stands for an
 * empty definition, which has no output.
 */
#include <fmt/format.h>

#include "buildengine/client/graph/graph.h"
#include "common/pkg/protosupport/protosupport.h"

namespace norvak::buildengine::client::graph {

// What every operation made from one definition shares. The tables are written only while the
// first operation is made; the cache of input operations only grows. It refers to its
// operations weakly, since they refer to it.
struct DefinitionOp::tables {
  std::map<std::string, ::pb::Op> ops;
  std::map<std::string, std::string> defs;
  std::map<std::string, std::shared_ptr<const ::pb::OpMetadata>> metas;
  std::map<std::string, std::shared_ptr<const ocispec::Platform>> platforms;
  std::map<std::string, std::vector<std::shared_ptr<const SourceLocation>>> sources;
  mutable std::mutex mu;
  mutable std::map<std::pair<std::string, int64_t>, std::weak_ptr<const DefinitionOp>> inputCache;
};

namespace {
// Escapes a digest for an error message, since it may hold arbitrary bytes: a tab becomes \x09.
// Reading the bytes as unsigned keeps those from 0x80 up out of the control-character branch, so
// UTF-8 text passes unchanged.
std::string quote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char ch : s) {
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += static_cast<char>(ch);
    } else if (ch < 0x20 || ch == 0x7f) {
      out += fmt::format("\\x{:02x}", ch);
    } else {
      out += static_cast<char>(ch);
    }
  }
  return out + "\"";
}
}  // namespace

base::Result<std::shared_ptr<DefinitionOp>> DefinitionOp::New(const ::pb::Definition* def) {
  if (solver::pb::IsNil(def)) return base::Error::New("invalid nil input definition to definition op");
  auto t = std::make_shared<tables>();
  std::string last;
  for (const auto& bytes : def->def()) {
    ::pb::Op op;
    if (auto err = protosupport::Unmarshal(bytes, op)) return base::Wrap(err, "failed to parse graph proto op");
    // Digested from the received bytes, not from the parsed message, because serialising again
    // might give other bytes and the inputs refer to operations by this digest. A repeated
    // operation lands on the same key with the same content.
    std::string dgst = protosupport::DigestOf(bytes);
    if (op.has_platform()) {
      t->platforms[dgst] = std::make_shared<const ocispec::Platform>(solver::pb::Spec(op.platform()));
    } else {
      // The null entry is needed: Inputs reads platforms with at() for any digest found in ops.
      t->platforms[dgst] = nullptr;
    }
    t->ops[dgst] = std::move(op);
    t->defs[dgst] = bytes;
    last = dgst;
  }
  if (def->has_source()) {
    std::vector<std::shared_ptr<const SourceMap>> maps;
    for (const auto& info : def->source().infos()) {
      std::optional<State> st;
      if (info.has_definition()) {
        auto inner = New(&info.definition());
        // The definition inside a source info goes through New as well, so a malformed one fails
        // the whole outer definition.
        if (!inner.ok()) return inner.error();
        st = NewState(*inner);
      }
      maps.push_back(NewSourceMap(std::move(st), info.filename(), info.language(), info.data()));
    }
    for (const auto& [dgst, locs] : def->source().locations()) {
      auto& list = t->sources[dgst];
      for (const auto& loc : locs.locations()) {
        // Indexes count from 0 into the infos above: with two of them, 0 and 1 pass while -1 and 2
        // are refused.
        if (loc.sourceindex() < 0 || loc.sourceindex() >= static_cast<int64_t>(maps.size())) {
          return base::Error::New(fmt::format("failed to find source map with index {}", loc.sourceindex()));
        }
        list.push_back(std::make_shared<const SourceLocation>(SourceLocation{
            maps[loc.sourceindex()], std::vector<::pb::Range>(loc.ranges().begin(), loc.ranges().end())}));
      }
    }
  }
  for (const auto& [dgst, md] : def->metadata()) t->metas[dgst] = std::make_shared<const ::pb::OpMetadata>(md);
  std::string dgst;
  int64_t index = 0;
  if (!last.empty()) {
    // The last operation is a terminal that only points at the result: its first input gives the
    // digest and output index this vertex stands for. With no operations at all, the digest stays
    // empty.
    const auto& terminal = t->ops.at(last);
    if (terminal.inputs().empty()) return base::Error::New("invalid definition: its last op names no result");
    dgst = terminal.inputs(0).digest();
    index = terminal.inputs(0).index();
  }
  return std::make_shared<DefinitionOp>(std::move(t), std::move(dgst), index);
}

base::Result<::pb::Input> DefinitionOp::ToInput(const base::Context& ctx, const Constraints& c) const {
  auto o = Output();
  if (!o) return base::Error::New("cannot marshal empty definition op");
  return o->ToInput(ctx, c);
}

std::shared_ptr<const graph::Vertex> DefinitionOp::Vertex(const base::Context&, const Constraints&) const {
  return shared_from_this();
}

// An empty operation is valid here, though Marshal and ToInput refuse it. The constraints play no
// part, since the operation is already serialised.
base::Error DefinitionOp::Validate(const base::Context&, const Constraints&) const {
  if (dgst_.empty()) return {};
  if (t_->ops.empty() || t_->defs.empty() || t_->metas.empty()) {
    return base::Error::New(fmt::format("invalid definition op with no ops {} {}", t_->ops.size(), t_->metas.size()));
  }
  if (!t_->ops.count(dgst_)) return base::Error::New("invalid definition op with unknown op " + quote(dgst_));
  if (!t_->defs.count(dgst_)) return base::Error::New("invalid definition op with unknown def " + quote(dgst_));
  if (!t_->metas.count(dgst_)) return base::Error::New("invalid definition op with unknown metas " + quote(dgst_));
  if (index_ < 0) return base::Error::New("invalid definition op with invalid index");
  return {};
}

base::Result<Marshalled> DefinitionOp::Marshal(const base::Context& ctx, const Constraints& c) const {
  if (dgst_.empty()) return base::Error::New("cannot marshal empty definition op");
  // Besides reporting errors, this makes the at() lookups below succeed: it has checked that defs
  // and metas hold the digest.
  NORVAK_RETURN_IF_ERROR(Validate(ctx, c));
  auto srcs = t_->sources.find(dgst_);
  return Marshalled{dgst_, t_->defs.at(dgst_), t_->metas.at(dgst_),
                    srcs == t_->sources.end() ? std::vector<std::shared_ptr<const SourceLocation>>{} : srcs->second};
}

std::shared_ptr<const graph::Output> DefinitionOp::Output() const {
  if (dgst_.empty()) return nullptr;
  // Uses find, not at(), because Output may be called before validation, when the digest may still
  // be unknown.
  auto it = t_->platforms.find(dgst_);
  int64_t index = index_;
  return std::make_shared<output>(shared_from_this(), [index] { return base::Result<int64_t>(index); },
                                  it == t_->platforms.end() ? nullptr : it->second);
}

std::vector<std::shared_ptr<const graph::Output>> DefinitionOp::Inputs() const {
  std::vector<std::shared_ptr<const graph::Output>> out;
  if (dgst_.empty()) return out;
  // An unknown digest has no inputs here; its validation reports it.
  auto op = t_->ops.find(dgst_);
  if (op == t_->ops.end()) return out;
  auto platform = t_->platforms.at(dgst_);
  for (const auto& in : op->second.inputs()) {
    std::shared_ptr<const DefinitionOp> vtx;
    {
      // Lookup and refill happen under one lock, so concurrent callers get the same vertex for a
      // digest and index as long as somebody holds it. An expired entry is filled again in place.
      std::lock_guard lock(t_->mu);
      auto& slot = t_->inputCache[{in.digest(), in.index()}];
      vtx = slot.lock();
      if (!vtx) {
        vtx = std::make_shared<const DefinitionOp>(t_, in.digest(), in.index());
        slot = vtx;
      }
    }
    int64_t index = in.index();
    out.push_back(std::make_shared<output>(std::static_pointer_cast<const graph::Vertex>(vtx),
                                           [index] { return base::Result<int64_t>(index); }, platform));
  }
  return out;
}

}  // namespace norvak::buildengine::client::graph
