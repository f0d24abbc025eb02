// What the file server's parts share: its logger, the confinement of a call's path, the change
// notices around a write, the mapping of names between the VM and the host, and the limits of
// reads and of descriptors kept open.
#pragma once

#include <cxxabi.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>

#include "base/strings.h"
#include "common/pkg/grpcfuse/linux/errno.h"
#include "common/pkg/grpcfuse/server/server.h"
#include "common/pkg/logger/logger.h"
#include "platform/filepath.h"

namespace norvak::grpcfuse::server::internal {

namespace winfs = ::norvak::platform::winfs;
using linux::Errno;

inline const logger::ComponentLogger& Log() {
  static const logger::ComponentLogger log = logger::Component("grpcfuse.server");
  return log;
}


// The largest read answered at once: the virtual machine's mount reads at most 1 MiB at a
// time (its max_read), and a longer request is answered short.
inline constexpr uint32_t kMaxRead = 1 << 20;
// Whether keeping f open would take one of the descriptors kept free for corehost's own work
// (accepting connections, its logs, the engine's pipes): an eighth of the limit, at least 32
// and at most 1024. Descriptors are numbered from the lowest free one, so every descriptor
// below f's is taken.
inline bool InDescriptorReserve(const platform::File& f) {
  if (f.IsHostRoot()) return false;
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return false;
  const uint64_t limit = rl.rlim_cur;
  const uint64_t reserve = std::clamp<uint64_t>(limit / 8, 32, 1024);
  return static_cast<uint64_t>(f.handle().fd()) + reserve >= limit;
}

// Confines a request's path calls to what the controller approves of what they reach
// (winfs::Confine). Attributes by path and a listing's entries honour only the
// does-not-exist answer, as their approval by name does.
class Confined final : public winfs::Reach {
 public:
  enum Honour { kEveryRefusal, kNotExistOnly };
  // A controller that hides nothing cannot refuse what a does-not-exist-only reach asks,
  // and asking costs a look-up of the final path of every object the call opens: such a
  // reach adds no scope (an enclosing one still holds).
  Confined(PathController& pc, Honour honour) : pc_(pc), honour_(honour) {
    if (honour != kNotExistOnly || !pc.HidesNothing()) scope_.emplace(this);
  }
  base::Error Check(const std::string& final_path) override {
    if (honour_ == kNotExistOnly) return pc_.HidesFinal(final_path) ? base::ErrNotExist : base::Error();
    return pc_.ApproveFinal(final_path);
  }

 private:
  PathController& pc_;
  Honour honour_;
  std::optional<winfs::Confine> scope_;
};

struct NoopPathChanges : PathChanges {
  void AfterEndWriting(const std::string&) override {}
  void BeforeStartWriting(const std::string&) override {}
};
struct NoopJunctionWatcher : JunctionWatcher {
  void AddJunction(const std::string&, const std::string&) override {}
  void RemoveJunction(const std::string&) override {}
};

inline std::string TypeName(const base::Error& err) {
  if (!err.get()) return "<nil>";
  int status = 0;
  const char* mangled = typeid(*err.get()).name();
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string out = status == 0 && demangled ? demangled : mangled;
  std::free(demangled);
  return out;
}

inline void Set(pb::Status* st, Errno e) { st->set_code(linux::Code(e)); }
inline void Set(pb::Status* st, const base::Error& err) { st->set_code(ToStatus(err)); }

// Brackets a change of a host path with the change notices.
class Writing {
 public:
  Writing(PathChanges& pc, std::string path) : pc_(pc), path_(std::move(path)) { pc_.BeforeStartWriting(path_); }
  ~Writing() { pc_.AfterEndWriting(path_); }
  Writing(const Writing&) = delete;
  Writing& operator=(const Writing&) = delete;

 private:
  PathChanges& pc_;
  std::string path_;
};

inline constexpr std::pair<char32_t, char32_t> kNameMap[] = {
    {U'"', 0xF020}, {U'*', 0xF021}, {U':', 0xF022}, {U'<', 0xF023}, {U'>', 0xF024}, {U'?', 0xF025}, {U'|', 0xF027},
};

template <bool kToHost>
std::string MapName(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  while (!in.empty()) {
    // Plain ASCII other than the mapped characters is copied as it is.
    unsigned char c = static_cast<unsigned char>(in[0]);
    if (c < 0x80 && (!kToHost || std::none_of(std::begin(kNameMap), std::end(kNameMap),
                                              [c](const auto& m) { return m.first == c; }))) {
      out += static_cast<char>(c);
      in.remove_prefix(1);
      continue;
    }
    auto r = base::DecodeRune(in);
    char32_t rune = r.rune;
    for (const auto& [vm, host] : kNameMap) {
      if (kToHost && rune == vm) rune = host;
      if (!kToHost && rune == host) rune = vm;
    }
    base::AppendRune(out, rune);
    in.remove_prefix(std::max<size_t>(r.size, 1));
  }
  return out;
}

inline std::string JoinHost(const std::string& dir, const std::string& name) {
  return ::norvak::platform::WindowsJoin({dir, name});
}

inline const pb::Owner* OwnerOf(bool fake, const pb::Context* ctx, bool has_ctx) {
  if (!fake || !has_ctx || !ctx->has_owner()) return nullptr;
  return &ctx->owner();
}

}  // namespace norvak::grpcfuse::server::internal
