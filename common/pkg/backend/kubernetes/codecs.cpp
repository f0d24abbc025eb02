// The records' JSON codecs, compiled here once for every file that reads or writes them.
#include "common/pkg/backend/kubernetes/kubernetes.h"

NORVAK_JSON_INSTANTIATE(norvak::backend::kubernetes::StateDetail);
NORVAK_JSON_INSTANTIATE(norvak::backend::kubernetes::State);
NORVAK_JSON_INSTANTIATE(norvak::backend::kubernetes::RunKubernetesDashboardResponse);
