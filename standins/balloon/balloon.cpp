#include "standins/balloon/balloon.h"

#include <fcntl.h>
#include <unistd.h>

#include "base/format.h"
#include "base/json.h"
#include "common/pkg/ipc/session.h"

namespace norvak::balloon {

void Balloon::Register(ipc::Server& server) {
  server.GET("/memory", [this](ipc::Session& s) -> base::Error {
    int64_t now;
    {
      std::lock_guard l(m_);
      now = bytes_;
    }
    record("GET /memory", now);
    return s.JsonResponse(target{now});
  });
  server.POST("/memory", [this](ipc::Session& s) -> base::Error {
    target t;
    if (auto err = s.Bind(t)) return err;
    if (t.bytes <= 0) return ipc::Error(400, base::Errorf("invalid balloon target %d", t.bytes));
    {
      std::lock_guard l(m_);
      bytes_ = t.bytes;
    }
    record("POST /memory", t.bytes);
    return s.OK();
  });
}

void Balloon::record(const std::string& route, int64_t bytes) {
  if (o_.recordFile.empty()) return;
  std::string line = base::Sprintf(R"({"route":"%s","body":{"bytes":%d}})", route, bytes) + "\n";
  std::lock_guard l(m_);
  int fd = ::open(o_.recordFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // One write per line: lines of concurrent requests never interleave.
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace norvak::balloon
