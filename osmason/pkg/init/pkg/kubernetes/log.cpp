#include "osmason/pkg/init/pkg/kubernetes/log.h"

namespace norvak::osmason::init::kubernetes {

const logger::ComponentLogger& Log() {
  static const auto* log = new logger::ComponentLogger(logger::Component("kubernetes"));
  return *log;
}

const errordef::Helper& Kube() {
  static const auto* h = new errordef::Helper("kubevm", {});
  return *h;
}

}  // namespace norvak::osmason::init::kubernetes
