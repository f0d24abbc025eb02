// A received graph through the definition operation and out again: whatever the bytes hold, it is
// refused with an error or marshals to a definition whose operations are the received ones, each
// decoding with its digest as its metadata key, and its source map with them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "buildengine/client/graph/graph.h"
#include "common/pkg/protosupport/protosupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace graph = norvak::buildengine::client::graph;
  namespace protosupport = norvak::protosupport;
  ::pb::Definition def;
  if (protosupport::Unmarshal(std::string_view(reinterpret_cast<const char*>(data), size), def)) return 0;
  auto op = graph::DefinitionOp::New(&def);
  if (!op.ok()) return 0;
  auto out = graph::NewState(*op).Marshal(norvak::base::Context::Background());
  if (!out.ok()) return 0;
  std::set<std::string> received(def.def().begin(), def.def().end());
  const auto& ops = (*out)->Def;
  for (size_t i = 0; i + 1 < ops.size(); ++i) {
    if (!received.count(ops[i])) std::abort();
    if (!(*out)->Metadata.count(protosupport::DigestOf(ops[i]))) std::abort();
  }
  // The received source map goes out again, each location naming one of its maps.
  if ((*out)->Source) {
    for (const auto& [dgst, locs] : (*out)->Source->locations()) {
      for (const auto& l : locs.locations()) {
        if (l.sourceindex() < 0 || l.sourceindex() >= (*out)->Source->infos_size()) std::abort();
      }
    }
  }
  if (!ops.empty()) {
    ::pb::Op terminal;
    if (protosupport::Unmarshal(ops.back(), terminal) || terminal.inputs_size() != 1) std::abort();
  }
  return 0;
}
