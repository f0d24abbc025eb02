/*
 * Files each listener by arrival order alone, so of four added the third becomes Linux and the
 * fourth Windows; closing goes on past a failure and returns the errors together.
 */
#include "common/cmd/corehost/internal/apiproxy/listeners.h"

namespace norvak::corehost::apiproxy {

void Listeners::Add(std::shared_ptr<netconn::Listener> l) {
  if (Default.size() < 2) {
    Default.push_back(std::move(l));
  } else if (!Linux) {
    Linux = std::move(l);
  } else {
    Windows = std::move(l);
  }
}

base::Error Listeners::Close() {
  std::vector<base::Error> errs;
  for (auto& l : Default)
    if (l) errs.push_back(l->Close());
  if (Linux) errs.push_back(Linux->Close());
  if (Windows) errs.push_back(Windows->Close());
  return base::Join(std::move(errs));
}

}  // namespace norvak::corehost::apiproxy
