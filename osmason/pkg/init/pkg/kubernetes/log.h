// What the package's files share: its logger and the error helper of its component.
#pragma once

#include "common/pkg/errordef/errordef.h"
#include "common/pkg/logger/logger.h"

namespace norvak::osmason::init::kubernetes {

const logger::ComponentLogger& Log();
// Desktop errors of the component "kubevm".
const errordef::Helper& Kube();

}  // namespace norvak::osmason::init::kubernetes
