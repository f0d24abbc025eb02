#include "common/pkg/inference/inference.h"

namespace norvak::inference {

std::string ModeString(BackendMode m) {
  switch (m) {
    case BackendMode::Completion: return "completion";
    case BackendMode::Embedding: return "embedding";
  }
  return "unknown";
}

base::Error TextError(ipc::HTTPContext& c, int status, std::string_view message) {
  return c.Blob(status, "text/plain; charset=utf-8", std::string(message) + "\n");
}

}  // namespace norvak::inference
