// Shared fixtures of the builder's tests: a source operation marshalled through the cache as
// the builder's own operations are, and a decoder that checks every operation's digest.
#pragma once

#include <atomic>

#include <gtest/gtest.h>

#include "buildengine/client/graph/graph.h"
#include "common/pkg/protosupport/protosupport.h"

namespace norvak::buildengine::client::graph::testing {

inline const base::Context& bg() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

// An operation that names a source and consumes other outputs, marshalled through the cache as
// the builder's own operations are; it counts how often it serialises.
class testOp final : public Vertex {
 public:
  testOp(std::string id, std::vector<std::shared_ptr<const graph::Output>> inputs = {}, OpMetadata md = {},
         std::shared_ptr<const ocispec::Platform> platform = nullptr)
      : id_(std::move(id)), inputs_(std::move(inputs)), out_(this, nullptr, {}, std::move(platform)) {
    own_.Metadata = std::move(md);
  }
  static std::shared_ptr<testOp> Make(std::string id, std::vector<std::shared_ptr<const graph::Output>> inputs = {},
                                      OpMetadata md = {}, std::shared_ptr<const ocispec::Platform> platform = nullptr) {
    return std::make_shared<testOp>(std::move(id), std::move(inputs), std::move(md), std::move(platform));
  }
  std::vector<std::shared_ptr<const graph::Output>> Inputs() const override { return inputs_; }
  std::shared_ptr<const graph::Output> Output() const override {
    return std::shared_ptr<const graph::Output>(shared_from_this(), &out_);
  }
  base::Error Validate(const base::Context&, const Constraints&) const override {
    return id_.empty() ? base::Error::New("no identifier") : base::Error();
  }
  base::Result<Marshalled> Marshal(const base::Context& ctx, const Constraints& c) const override {
    auto inst = cache_.Acquire();
    if (auto hit = inst.Load(&c); hit.ok()) return hit;
    auto [op, md] = MarshalConstraints(c, own_);
    for (const auto& in : inputs_) {
      auto i = in->ToInput(ctx, c);
      if (!i.ok()) return i.error();
      *op.add_inputs() = *i;
    }
    op.mutable_source()->set_identifier(id_);
    auto bytes = solver::pb::Marshal(op);
    if (!bytes.ok()) return bytes.error();
    ++serialised;
    return inst.Store(std::move(*bytes), std::make_shared<const ::pb::OpMetadata>(std::move(md)), {}, &c);
  }
  mutable std::atomic<int> serialised{0};

 private:
  std::string id_;
  std::vector<std::shared_ptr<const graph::Output>> inputs_;
  Constraints own_;
  mutable MarshalCache cache_;
  output out_;
};

// The decoded operations of a definition, each checked against its digest's metadata entry.
inline std::vector<::pb::Op> decode(const Definition& def) {
  std::vector<::pb::Op> ops;
  for (const auto& bytes : def.Def) {
    ::pb::Op op;
    EXPECT_FALSE(protosupport::Unmarshal(bytes, op));
    auto dgst = solver::pb::Digest(op);
    EXPECT_TRUE(dgst.ok());
    EXPECT_EQ(*dgst, protosupport::DigestOf(bytes)) << "bytes not in deterministic form";
    EXPECT_EQ(def.Metadata.count(*dgst), 1u) << "no metadata under " << *dgst;
    ops.push_back(std::move(op));
  }
  return ops;
}

inline std::string ident(const ::pb::Op& op) { return op.has_source() ? op.source().identifier() : ""; }

}  // namespace norvak::buildengine::client::graph::testing
