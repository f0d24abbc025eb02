// The table of forwarded services as the engine end reads it from the host.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "common/pkg/socketforward/hostsockets.h"

namespace {

using namespace norvak;
using base::Error;
using base::Result;

// A connection whose peer has sent `data` and then closed; what we write is dropped.
class ScriptedConn : public netconn::Conn {
 public:
  explicit ScriptedConn(std::string_view data) : data_(data) {}
  Result<size_t> Read(void* buf, size_t n) override {
    if (pos_ == data_.size()) return base::ErrEOF;
    // Short reads, as a socket delivers them.
    const size_t k = std::min({n, data_.size() - pos_, size_t{1} + pos_ % 1500});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  Result<size_t> Write(const void*, size_t n) override { return n; }
  Error Close() override { return {}; }
  Error CloseWrite() override { return {}; }
  netconn::Addr LocalAddr() const override { return {"unix", "engine"}; }
  netconn::Addr RemoteAddr() const override { return {"unix", "host"}; }
  Error SetDeadline(base::Time) override { return {}; }
  Error SetReadDeadline(base::Time) override { return {}; }
  Error SetWriteDeadline(base::Time) override { return {}; }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ScriptedConn conn(std::string_view(reinterpret_cast<const char*>(data), size));
  socketforward::HostSockets table;
  if (!socketforward::Read(table, conn)) {
    for (const auto& [name, entry] : table) (void)(name.size() + entry.Guest.size() + entry.Host.size());
  }
  return 0;
}
