#include "standins/computeservice/computeservice.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/describe.h"
#include "base/json.h"
#include "base/json_any.h"
#include "common/pkg/paths/filepath.h"
#include "platform/env.h"

namespace norvak::standins::computeservice {
namespace {

constexpr HRESULT kPending = static_cast<HRESULT>(0xC0370103);
constexpr HRESULT kAlreadyStopped = static_cast<HRESULT>(0xC0370110);
constexpr HRESULT kNotFound = static_cast<HRESULT>(0xC037010E);
constexpr HRESULT kAlreadyExists = static_cast<HRESULT>(0x800700B7);
constexpr HRESULT kInvalidArg = static_cast<HRESULT>(0x80070057);
constexpr HRESULT kFileNotFound = static_cast<HRESULT>(0x80070002);
constexpr uint32_t kExited = 1, kCreateCompleted = 2, kStartCompleted = 3;

std::string resultDocument(const std::string& message) {
  base::json::Any r = {{"Error", -1}, {"ErrorMessage", message}, {"ErrorEvents", {{{"Message", message}}}}};
  return r.dump();
}

}  // namespace

Service::Service() : queue_(std::make_shared<base::Channel<std::function<void()>>>(64)) {
  deliverer_ = base::Task("computeservice", [q = queue_] {
    while (auto fn = q->Recv()) (*fn)();
  });
}

Service::~Service() {
  queue_->Close();
  deliverer_.Join();
}

void Service::record(const std::string& call) {
  calls_.push_back(call);
  std::string dir = platform::Getenv("NORVAK_STANDIN_RECORDS");
  if (dir.empty()) return;
  auto line = base::json::Marshal(call);
  if (!line.ok()) return;
  int fd = ::open(paths::Join(dir, "computeservice.jsonl").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string out = *line + "\n";
  [[maybe_unused]] ssize_t n = ::write(fd, out.data(), out.size());
  ::close(fd);
}

void Service::notify(const system& s, uint32_t type, HRESULT status) {
  if (s.callback == nullptr) return;
  (void)queue_->TrySend([cb = s.callback, ctx = s.context, type, status] { cb(type, ctx, status, nullptr); });
}

HRESULT Service::HcsCreateComputeSystem(const std::string& id, const std::string& document, uintptr_t,
                                        HcsSystem* handle, std::string* result) {
  std::lock_guard l(m_);
  record("create " + id);
  for (const auto& [h, s] : systems_) {
    if (s.id == id) {
      *result = resultDocument("a compute system with this identifier already exists");
      return kAlreadyExists;
    }
  }
  auto doc = base::json::Any::parse(document, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    *result = resultDocument("the configuration is not a JSON object");
    return kInvalidArg;
  }
  system s{id, document, "created"};
  s.terminateOnClose = doc.value("ShouldTerminateOnLastHandleClosed", false);
  s.createPending = true;
  *handle = next_++;
  systems_[*handle] = s;
  return kPending;
}

HRESULT Service::HcsStartComputeSystem(HcsSystem h, const std::string&, std::string*) {
  std::lock_guard l(m_);
  auto it = systems_.find(h);
  if (it == systems_.end()) return kNotFound;
  record("start " + it->second.id);
  if (b_.exitOnStart) {
    it->second.state = "stopped";
    notify(it->second, kExited, *b_.exitOnStart);
  } else if (b_.startStatus) {
    if (*b_.startStatus >= 0) it->second.state = "running";
    notify(it->second, kStartCompleted, *b_.startStatus);
  }
  return kPending;
}

HRESULT Service::HcsTerminateComputeSystem(HcsSystem h, const std::string&, std::string*) {
  std::lock_guard l(m_);
  auto it = systems_.find(h);
  if (it == systems_.end()) return kNotFound;
  record("terminate " + it->second.id);
  if (it->second.state == "stopped") return kAlreadyStopped;
  it->second.state = "stopped";
  notify(it->second, kExited, 0);
  return 0;
}

HRESULT Service::HcsGetComputeSystemProperties(HcsSystem h, const std::string& query, std::string* properties,
                                               std::string* result) {
  std::lock_guard l(m_);
  auto it = systems_.find(h);
  if (it == systems_.end()) return kNotFound;
  record("properties " + it->second.id + " " + query);
  auto q = base::json::Any::parse(query, nullptr, false);
  if (q.is_discarded()) {
    *result = resultDocument("the property query is not JSON");
    return kInvalidArg;
  }
  const system& s = it->second;
  base::json::Any p = {{"Id", s.id}, {"SystemType", "VirtualMachine"}, {"State", s.state},
                       {"Stopped", s.state == "stopped"}, {"TerminateOnLastHandleClosed", s.terminateOnClose}};
  auto doc = base::json::Any::parse(s.document, nullptr, false);
  if (doc.is_object() && doc.contains("Owner")) p["Owner"] = doc["Owner"];
  *properties = p.dump();
  return 0;
}

HRESULT Service::HcsRegisterComputeSystemCallback(HcsSystem h, NotificationCallback callback, uintptr_t context,
                                                  HcsCallback* registration) {
  std::lock_guard l(m_);
  auto it = systems_.find(h);
  if (it == systems_.end()) return kNotFound;
  record("register " + it->second.id);
  it->second.callback = callback;
  it->second.context = context;
  it->second.registration = h;
  *registration = h;
  if (it->second.createPending && b_.createStatus) {
    it->second.createPending = false;
    notify(it->second, kCreateCompleted, *b_.createStatus);
  }
  return 0;
}

HRESULT Service::HcsUnregisterComputeSystemCallback(HcsCallback registration) {
  std::lock_guard l(m_);
  auto it = systems_.find(registration);
  if (it == systems_.end()) return kNotFound;
  record("unregister " + it->second.id);
  it->second.callback = nullptr;
  return 0;
}

HRESULT Service::HcsCloseComputeSystem(HcsSystem h) {
  std::lock_guard l(m_);
  auto it = systems_.find(h);
  if (it == systems_.end()) return kNotFound;
  record("close " + it->second.id);
  // The last handle is gone: a system that asked for it ends, and the service forgets it.
  if (it->second.terminateOnClose || it->second.state == "stopped") systems_.erase(it);
  return 0;
}

HRESULT Service::HcsGrantVmAccess(const std::string& vmID, const std::string& path) {
  std::lock_guard l(m_);
  record("grant " + vmID + " " + path);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return kFileNotFound;
  return b_.grantStatus;
}

void Service::SetBehaviour(Behaviour b) {
  std::lock_guard l(m_);
  b_ = b;
}

void Service::ExitSystem(const std::string& id, HRESULT status) {
  std::lock_guard l(m_);
  for (auto& [h, s] : systems_) {
    if (s.id != id) continue;
    s.state = "stopped";
    notify(s, kExited, status);
  }
}

std::string Service::State(const std::string& id) {
  std::lock_guard l(m_);
  for (const auto& [h, s] : systems_) {
    if (s.id == id) return s.state;
  }
  return "";
}

std::string Service::Document(const std::string& id) {
  std::lock_guard l(m_);
  for (const auto& [h, s] : systems_) {
    if (s.id == id) return s.document;
  }
  return "";
}

std::vector<std::string> Service::Calls() {
  std::lock_guard l(m_);
  return calls_;
}

}  // namespace norvak::standins::computeservice
