// The route cases of every method that sends or reads a record (one file per group of routes: the
// table is long and its calls' codecs are many).
#include "common/pkg/backend/client_testing.h"

namespace norvak::backend {

std::vector<Case> RecordRouteCases() {
  std::vector<Case> cases;
  for (auto group : {AppRouteCases, SharingRouteCases, CloudRouteCases}) {
    for (Case& c : group()) cases.push_back(std::move(c));
  }
  return cases;
}

}  // namespace norvak::backend
