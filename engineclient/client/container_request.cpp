#include "engineclient/client/container_request.h"

namespace norvak::engineclient::client {

std::string containerPath(std::string_view id, std::string_view suffix) {
  std::string path = "/containers/";
  path.append(id).append(suffix);
  return path;
}

base::json::Decoder::Source bodySource(const httpclient::Body& body) {
  return [body](char* buf, size_t cap) -> base::Result<size_t> {
    if (!body) return size_t{0};
    base::Result<size_t> n = body->Read(buf, cap);
    if (!n.ok() && base::Is(n.error(), base::ErrEOF)) return size_t{0};
    return n;
  };
}

base::Error sendAndRelease(RequestResult answer) {
  ensureReaderClosed(answer.resp);
  return answer.err;
}

}  // namespace norvak::engineclient::client
