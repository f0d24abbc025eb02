/*
 * Holds the list of capabilities of the gateway interface. Build turns a constant table into a
 * CapList, passing one Cap per row to Init, and Caps builds that list on its first call and hands
 * out the same const reference from then on. The ids are what the two ends compare, as when a Ping
 * answer names "returnmap", so changing one breaks the match.
 */
#include "buildengine/frontend/gateway/pb/caps.h"

#include "base/no_destructor.h"

namespace norvak::buildengine::frontend::gateway::pb {

namespace {

util::apicaps::CapList Build() {
  struct Row {
    const char* id;
    const char* name;
    bool deprecated;
  };
  // A new capability needs just a row here. The rows differ in id, name and the deprecated flag;
  // the loop below gives them the same status and enables them, including the deprecated
  // solve.inlinereturn.
  static constexpr Row kRows[] = {
      {"solve.base", "", false},
      {"solve.inlinereturn", "inline return from solve", true},
      {"resolveimage", "resolve remote image config", false},
      {"resolveimage.resolvemode", "resolve remote image config with custom resolvemode", false},
      {"readfile", "read static file", false},
      {"return", "return solve result", false},
      {"returnmap", "return reference map", false},
      {"readdir", "read static directory", false},
      {"statfile", "stat a file", false},
      {"importcaches", "import caches", false},
      {"proto.refarray", "wire format ref arrays", false},
      {"reference.output", "reference output", false},
      {"frontend.inputs", "frontend inputs", false},
      {"gateway.solve.metadata", "gateway metadata", false},
      {"gateway.exec", "gateway exec", false},
      {"gateway.exec.extrahosts", "gateway exec extra-hosts", false},
      {"gateway.exec.secretenv", "gateway exec secret env", false},
      {"gateway.exec.signals", "gateway exec signals", false},
      {"frontend.caps", "frontend capabilities", false},
      {"gateway.solve.evaluate", "gateway evaluate solve", false},
      {"gateway.evaluate", "gateway evaluate", false},
      {"gateway.warnings", "logging warnings", false},
      {"reference.attestations", "reference attestations", false},
      {"source.metaresolver", "source meta resolver", false},
  };
  util::apicaps::CapList list;
  for (const Row& row : kRows) {
    list.Init({util::apicaps::Cap{.ID = row.id,
                                  .Name = row.name,
                                  .Status = util::apicaps::CapStatus::Experimental,
                                  .Enabled = true,
                                  .Deprecated = row.deprecated}});
  }
  return list;
}

}  // namespace

const util::apicaps::CapList& Caps() {
  // Initialisation of a local static is thread-safe, so concurrent first calls build one list.
  // NoDestructor skips its destruction, which keeps the reference usable while other statics are
  // torn down at exit.
  static const base::NoDestructor<util::apicaps::CapList> caps(Build());
  return *caps;
}

}  // namespace norvak::buildengine::frontend::gateway::pb
