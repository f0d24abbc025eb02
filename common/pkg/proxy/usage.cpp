/*
 * Turns proxied requests into usage counts and container records and sends them to a listener in
 * the background, so requests do not wait for it. Middleware counts a request before passing it
 * on; for a create, StartCreate also hangs a prepared record on the request's context, and
 * CompleteContainerCreated finds it there, adds the ID from the answer and sends it.
 * TrackContainerInfo counts from the inspected record of a container. All reports pass through
 * Post into a bounded queue guarded by m_, which one RunQueued at a time empties. Without a
 * listener nothing is sent.
 */
#include "common/pkg/proxy/usage.h"

#include <any>
#include <array>
#include <map>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "common/pkg/proxy/mounts.h"
#include "common/pkg/proxy/proxy_log.h"

namespace norvak::proxy {

namespace {

using backend::analytics::ImageUsage;
using jsonedit::Value;

// The key under which a create request carries its prepared record to the answer.
const char kUsageContextKey = 0;

// One row of a route table: the text looked for in the path and the first part of the counter's
// name. Middleware decides how key is matched, anywhere in the path for deletes and at its end for
// the others.
struct Route {
  std::string_view key;
  std::string_view command;
};
constexpr std::array<Route, 2> kDeleteRoutes = {{{"/containers/", "ContainerDelete"}, {"/images/", "ImageDelete"}}};
// None of these keys is the ending of another, so a path matches at most one row and the order of
// the rows does not matter.
constexpr std::array<Route, 7> kSuffixRoutes = {{{"/containers/create", "ContainerCreate"},
                                                 {"/start", "ContainerStart"},
                                                 {"/stop", "ContainerStop"},
                                                 {"/exec", "ContainerExec"},
                                                 {"/images/create", "ImagePull"},
                                                 {"/push", "ImagePush"},
                                                 {"/build", "ImageBuild"}}};

// Changes ASCII letters only and does not depend on the locale; other bytes stay as they are.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Expects lower-case input and gives empty text for a language not in the table, which StartCreate
// reports as unknown. The transparent comparator lets find take the view without building a
// string.
std::string LanguageName(std::string_view lang) {
  static const std::map<std::string, std::string, std::less<>> kLanguages = {
      {"java", "Java"}, {"python", "Python"}, {"ruby", "Ruby"},       {"node", "Node"},       {"dotnet", "Dotnet"},
      {"go", "Go"},     {"rust", "Rust"},     {"clojure", "Clojure"}, {"haskell", "Haskell"}, {"elixir", "Elixir"}};
  auto it = kLanguages.find(lang);
  return it == kLanguages.end() ? std::string() : it->second;
}

// Null in gives null out, so lookups can be nested without tests: a payload without HostConfig
// simply has no RestartPolicy either. The same holds for the helpers below.
const Value* ObjectField(const Value* v, std::string_view name) {
  if (!v || !v->IsObject()) return nullptr;
  const Value* f = v->Field(name);
  return f && f->IsObject() ? f : nullptr;
}
const Value* ArrayField(const Value* v, std::string_view name) {
  if (!v || !v->IsObject()) return nullptr;
  const Value* f = v->Field(name);
  return f && f->IsArray() ? f : nullptr;
}
std::string StrField(const Value* v, std::string_view name) {
  if (!v || !v->IsObject()) return {};
  const Value* f = v->Field(name);
  return f ? f->Str() : std::string();
}
bool BoolField(const Value* v, std::string_view name) {
  if (!v || !v->IsObject()) return false;
  const Value* f = v->Field(name);
  return f && f->BoolValue();
}
// A missing map, a missing key and an empty value all give empty text, so callers cannot tell them
// apart.
std::string MapValue(const Value* map, std::string_view key) {
  const Value* f = map ? map->Find(key) : nullptr;
  return f ? f->Str() : std::string();
}
std::vector<std::string> Strings(const Value* arr) {
  std::vector<std::string> out;
  if (!arr) return out;
  // Elements that are not strings are skipped, so the result can be shorter than the array.
  for (size_t i = 0; i < arr->Size(); i++)
    if (arr->At(i).IsString()) out.push_back(arr->At(i).Str());
  return out;
}
// The part of each text before its first separator: names without their values.
std::vector<std::string> KeysOnly(const Value* arr, std::string_view seps) {
  std::vector<std::string> out = Strings(arr);
  // With "=", "PATH=/bin" becomes "PATH". A text without a separator is kept whole, because
  // find_first_of then gives npos and substr takes everything.
  for (auto& s : out) s = s.substr(0, s.find_first_of(seps));
  return out;
}

}  // namespace

// An empty kind has a counter of its own, while a kind not in the table gives empty text, which
// TrackContainerInfo takes as nothing to count.
std::string MountKindCounter(std::string_view kind) {
  static const std::map<std::string, std::string, std::less<>> kCounters = {
      {"hostFile", "HostMountCount"},
      {"syncwrightFileShare", "SyncwrightFileShareMountCount"},
      {"", "UnknownMountCount"},
      {"guestFile", "GuestMountCount"},
      {"wsl2DistroFile", "Wsl2DistroMountCount"},
      {"norvakSocketProxied", "NorvakSocketProxyMountCount"},
      {"norvakSocketRaw", "NorvakSocketRawMountCount"},
      {"norvakSocketWsl2", "NorvakSocketWsl2MountCount"}};
  auto it = kCounters.find(kind);
  return it == kCounters.end() ? std::string() : it->second;
}

// queue_limit bounds the jobs that wait, not the one being sent. The engine text becomes the
// ending of the command names built in SendCommand.
UsageTracker::UsageTracker(std::shared_ptr<UsageListener> listener, std::string engine, size_t queue_limit)
    : listener_(std::move(listener)), engine_(std::move(engine)), limit_(queue_limit) {}

UsageTracker::~UsageTracker() {
  base::LoopRegistration drain;
  {
    std::lock_guard l(m_);
    stop_ = true;
    // Moved out under the lock but reset after it is released: RunQueued needs m_ to finish, so
    // waiting for it while holding m_ would deadlock.
    drain = std::move(drain_);
  }
  // Wakes callers blocked in Drain, whose condition also ends on stop_.
  cv_.notify_all();
  // Waits for a job that runs now; queued ones are dropped with the tracker.
  (void)drain.Reset();
}

void UsageTracker::RunQueued() {
  // Each send may wait on a slow backend: not at the cost of the pool's short requests.
  base::LongWork slow;
  std::unique_lock l(m_);
  while (!stop_ && !queue_.empty()) {
    // The job leaves the queue before the lock is dropped, and runs without it, so requests can go
    // on posting while a send is slow. stop_ is looked at again before the next job.
    auto job = std::move(queue_.front());
    queue_.pop_front();
    l.unlock();
    job();
    l.lock();
  }
  // Cleared under the same hold of m_ that found the queue empty. A concurrent Post therefore
  // either adds its job while this loop will still see it, or finds busy_ false and starts a new
  // drain; no job is left stranded.
  busy_ = false;
  cv_.notify_all();
}

void UsageTracker::Post(std::function<void()> job) {
  if (!listener_) return;
  std::lock_guard l(m_);
  if (stop_) return;
  // The running job is already out of the queue: with a limit of 2, one can be in sending and two
  // waiting, and the next is dropped. Reports are lost rather than holding up requests.
  if (queue_.size() >= limit_) {
    // Only the first drop is logged; later ones just raise the counter, so a slow backend does not
    // flood the log.
    if (dropped_++ == 0) ProxyLog().Warnf("usage: backend too slow, dropping usage reports");
    return;
  }
  queue_.push_back(std::move(job));
  // A drain is already scheduled or running and will reach this job, so a second one is not
  // started.
  if (busy_) return;
  busy_ = true;
  // The drain before cleared busy_ as it ended: replacing its registration waits at most for
  // its return, which needs nothing held here.
  drain_ = base::EventLoop::Process().Post("apiproxy-usage", [this] { RunQueued(); });
}

void UsageTracker::Drain() {
  std::unique_lock l(m_);
  // An empty queue is not enough, since the last job is taken out before it runs; busy_ covers
  // that time. On shutdown the wait ends even with jobs left.
  cv_.wait(l, [this] { return stop_ || (queue_.empty() && !busy_); });
}

void UsageTracker::SendCommand(const std::string& command, const std::string& agent, int64_t count) {
  // The texts are captured by value because the job runs after the caller has returned. The
  // tracker itself is captured as a pointer, which holds because the destructor waits for the
  // running job.
  Post([this, command, agent, count] {
    backend::analytics::Usage u;
    // The three parts are joined without separators: "ContainerStart" and "Cli" give
    // "ContainerStartCli", followed by the engine text.
    u.Command = command + agent + engine_;
    u.Count = count;
    if (auto err = listener_->IncreaseUsageCount(base::Context::Background(), u)) {
      ProxyLog().Warnf("usage %s%s%s + %d: %v", command, agent, engine_, count, err);
    } else {
      ProxyLog().Infof("usage %s%s%s + %d", command, agent, engine_, count);
    }
  });
}

std::string UsageTracker::Agent(const Request& r) {
  // Stays so when no User-Agent is recognised. With several values the last recognised one
  // decides, as an unknown one leaves the result alone.
  std::string result = "Others";
  std::string text;
  for (const auto& [name, values] : r.Header.entries()) {
    text += name;
    for (const auto& v : values) {
      text += v;
      if (name != "User-Agent") continue;
      std::string ua = Lower(v);
      // Tested first, so an agent such as "norvak-client compose" counts as Compose and not as
      // Cli.
      if (ua.find("compose") != std::string::npos) {
        result = "Compose";
      } else if (ua.starts_with("norvak-client")) {
        result = "Cli";
      } else if (ua.starts_with("norvak-desktop")) {
        result = "Desktop";
      } else if (ua.starts_with("norvak-template")) {
        result = "Template";
      } else {
        bool found = false;
        for (auto [needle, agent] : std::array<std::pair<std::string_view, std::string_view>, 5>{
                 {{"tc-java", "TC-Java"},
                  {"tc-python", "TC-Python"},
                  {"tc-go", "TC-Go"},
                  {"tc-node", "TC-Node"},
                  {"tc-dotnet", "TC-Dotnet"}}}) {
          if (ua.find(needle) != std::string::npos) {
            result = agent;
            found = true;
            break;
          }
        }
        // Catches the remaining "tc-" agents: "tc-java/1" was already named by the table above,
        // while "tc-rust/1" ends here as TC-Other.
        if (!found && ua.find("tc-") != std::string::npos) result = "TC-Other";
      }
    }
  }
  auto has = [&](std::string_view s) { return text.find(s) != std::string::npos; };
  // The older compose tool sends no agent of its own: it is known by its default headers.
  if (has("Accept-Encodinggzip, deflate") && has("Accept*/*") && has("Connectionkeep-alive") &&
      (has("User-AgentNorvak") || has("User-AgentGo-http-client/")))
    return "Compose";
  return result;
}

// Reduces a create payload to what may be reported. Absent fields come out as empty, false or zero
// through the helpers, so a payload with nothing but an image still gives a valid record.
ImageUsage UsageTracker::CreateImageUsage(const std::string& agent, const Value& payload) {
  ImageUsage u;
  const Value* hc = ObjectField(&payload, "HostConfig");
  u.Agent = agent;
  u.AttachStderr = BoolField(&payload, "AttachStderr");
  u.AttachStdin = BoolField(&payload, "AttachStdin");
  u.AttachStdout = BoolField(&payload, "AttachStdout");
  u.AutoRemove = BoolField(hc, "AutoRemove");
  u.CapAdd = Strings(ArrayField(hc, "CapAdd"));
  u.CapDrop = Strings(ArrayField(hc, "CapDrop"));
  // Variable names only: values may hold secrets.
  u.Env = KeysOnly(ArrayField(&payload, "Env"), "=");
  if (const Value* ports = ObjectField(&payload, "ExposedPorts"))
    for (const auto& m : ports->Members()) u.ExposedPorts.push_back(m.key);
  u.Image = StrField(&payload, "Image");
  u.IpcMode = StrField(hc, "IpcMode");
  // Only the number of labels is kept, neither their names nor their values; Volumes further down
  // is treated the same way.
  if (const Value* labels = ObjectField(&payload, "Labels")) u.LabelsTotal = static_cast<int64_t>(labels->Members().size());
  if (const Value* mounts = ArrayField(hc, "Mounts")) {
    for (size_t i = 0; i < mounts->Size(); i++) {
      const Value& m = mounts->At(i);
      // The initialisers follow the order of the record's members: read-only flag, target, type.
      // The mount's source is not reported.
      u.Mounts.push_back({BoolField(&m, "ReadOnly"), StrField(&m, "Target"), StrField(&m, "Type")});
    }
  }
  u.OpenStdin = BoolField(&payload, "OpenStdin");
  u.PidMode = StrField(hc, "PidMode");
  if (const Value* pb = ObjectField(hc, "PortBindings")) {
    for (const auto& m : pb->Members()) {
      if (!m.value.IsArray()) continue;
      // {"80/tcp":[{"HostPort":"8080"}]} gives "8080:80/tcp", with one entry per host binding.
      // Without a HostPort it is ":80/tcp"; a port whose value is null is skipped.
      for (size_t i = 0; i < m.value.Size(); i++) u.PortBindings.push_back(StrField(&m.value.At(i), "HostPort") + ":" + m.key);
    }
  }
  u.Privileged = BoolField(hc, "Privileged");
  u.PublishAllPorts = BoolField(hc, "PublishAllPorts");
  u.ReadonlyRootfs = BoolField(hc, "ReadonlyRootfs");
  u.RestartPolicyName = StrField(ObjectField(hc, "RestartPolicy"), "Name");
  u.Runtime = StrField(hc, "Runtime");
  // Option names only: values can name host files.
  u.SecurityOpt = KeysOnly(ArrayField(hc, "SecurityOpt"), "=:");
  u.StdinOnce = BoolField(&payload, "StdinOnce");
  if (const Value* sysctls = ObjectField(hc, "Sysctls"))
    for (const auto& m : sysctls->Members()) u.Sysctls.push_back(m.key);
  u.Tty = BoolField(&payload, "Tty");
  u.UserNsMode = StrField(hc, "UsernsMode");
  u.UtsMode = StrField(hc, "UTSMode");
  if (const Value* vols = ObjectField(&payload, "Volumes")) u.VolumesTotal = static_cast<int64_t>(vols->Members().size());
  return u;
}

// Reads the create body for counting and prepares the record for the answer. Problems with the
// payload are logged and end the tracking only; the request itself goes on.
void UsageTracker::StartCreate(Request& r) {
  auto body = httpclient::ReadAll(*r.Body);
  if (!body.ok()) {
    ProxyLog().Warnf("inspecting request body: %v", body.error());
    return;
  }
  // A copy for parsing, taken before the body is moved back into the request.
  std::string text = *body;
  // Reading used up the request's body, so it is put back before any of the returns below;
  // otherwise the engine would get an empty create.
  ReplaceBody(r, std::move(*body));
  if (text.empty()) return;
  auto payload = Value::Parse(text);
  if (!payload.ok() || !payload->IsObject()) {
    ProxyLog().Warnf("unmarshalling container create payload: %v",
                     payload.ok() ? base::Error::New("not an object") : payload.error());
    return;
  }
  const Value* labels = ObjectField(&*payload, "Labels");
  const std::string image = StrField(&*payload, "Image");
  const bool tc = MapValue(labels, "org.testcontainers") == "true";
  // An image with "testcontainers/ryuk" in its name raises both this counter and the next, while
  // one such as "mirror/ryuk" raises only the next.
  if (tc && image.find("testcontainers/ryuk") != std::string::npos) SendCommand("TestcontainersRyuk", "", 1);
  if (tc && image.find("ryuk") != std::string::npos) SendCommand("TestcontainersAnyRyuk", "", 1);
  // The label is lowered before the lookup: "Python" gives TestcontainersLangPython, a language
  // not in the table gives TestcontainersLangUnknown, and no label sends nothing.
  if (std::string lang = Lower(MapValue(labels, "org.testcontainers.lang")); !lang.empty()) {
    std::string name = LanguageName(lang);
    SendCommand(name.empty() ? "TestcontainersLangUnknown" : "TestcontainersLang" + name, "", 1);
  }
  const Value* hc = ObjectField(&*payload, "HostConfig");
  if (const Value* devices = ArrayField(hc, "Devices"))
    for (size_t i = 0; i < devices->Size(); i++)
      if (StrField(&devices->At(i), "PathOnHost") == "/dev/dri") SendCommand("GPUMacOS", "", 1);
  if (const Value* reqs = ArrayField(hc, "DeviceRequests")) {
    for (size_t i = 0; i < reqs->Size(); i++) {
      const Value* caps = ArrayField(&reqs->At(i), "Capabilities");
      // Capabilities is a list of lists, such as [["gpu","compute"]]. The loop condition covers a
      // request without the field, and an inner value that is not an array counts as empty.
      for (size_t j = 0; caps && j < caps->Size(); j++)
        for (const auto& c : Strings(caps->At(j).IsArray() ? &caps->At(j) : nullptr))
          if (c == "gpu") SendCommand("GPUWindows", "", 1);
    }
  }
  if (StrField(hc, "Runtime") == "nvidia") SendCommand("RuntimeNvidia", "", 1);
  // The exact type matters: CompleteContainerCreated casts the stored value back to a shared
  // pointer to a const ImageUsage, and std::any_cast throws on any other type.
  auto record = std::make_shared<const ImageUsage>(CreateImageUsage(Agent(r), *payload));
  // The key is the address of a constant private to this file, so it cannot clash with another
  // context key. The record travels with the request and needs no table in the tracker.
  r.Ctx = base::WithValue(r.Ctx, &kUsageContextKey, record);
}

Handler UsageTracker::Middleware(Handler next) {
  // The handler holds a plain pointer to the tracker, which must outlive it.
  return [this, next = std::move(next)](ResponseWriter& w, Request& r) {
    if (listener_) {
      if (r.Method == "POST" && r.Path.ends_with("/containers/create")) StartCreate(r);
      if (r.Method == "DELETE") {
        // The name or ID follows the key in a delete path, so the key is searched for anywhere,
        // and the break keeps it to one command per request.
        for (const auto& route : kDeleteRoutes) {
          if (r.Path.find(route.key) != std::string::npos) {
            SendCommand(std::string(route.command), Agent(r), 1);
            break;
          }
        }
      } else {
        // These routes apply to any method but DELETE. A create is counted here in addition to the
        // record that StartCreate prepared.
        for (const auto& route : kSuffixRoutes) {
          if (r.Path.ends_with(route.key)) {
            SendCommand(std::string(route.command), Agent(r), 1);
            break;
          }
        }
      }
    }
    // Runs with or without a listener, and after StartCreate has restored the body and set the
    // context. Commands are queued before the answer is known, so refused requests count too.
    next(w, r);
  };
}

// StartRewriter::Check calls this before its approvers, so a start that is then refused has been
// counted already. A record without a Config object is ignored.
void UsageTracker::TrackContainerInfo(const Request& r, const Value& inspect) {
  const Value* config = ObjectField(&inspect, "Config");
  if (!config || !listener_) return;
  std::map<std::string, int64_t> counters;
  if (const Value* labels = ObjectField(config, "Labels")) {
    const std::string binds = std::string(kBindsLabelPrefix) + "/";
    const std::string mounts = std::string(kMountsLabelPrefix) + "/";
    for (const auto& m : labels->Members()) {
      // Takes labels that begin with either prefix and a slash and end in "SourceKind"; the value
      // names the kind. Two of them with "hostFile" add up to one HostMountCount report of 2 after
      // the loop.
      if ((m.key.starts_with(binds) || m.key.starts_with(mounts)) && m.key.ends_with("SourceKind")) {
        if (std::string counter = MountKindCounter(m.value.Str()); !counter.empty()) counters[counter]++;
      }
      if (m.key == "org.testcontainers" && m.value.Str() == "true") SendCommand("Testcontainers", "", 1);
    }
  }
  const std::string agent = Agent(r);
  for (const auto& [counter, n] : counters) SendCommand(counter, agent, n);
  // Sends one report whose count is the number of exposed ports, so three ports give a count of 3
  // and none gives no report.
  if (const Value* ports = ObjectField(config, "ExposedPorts"); ports && !ports->Members().empty())
    SendCommand("ExposePortCount", agent, static_cast<int64_t>(ports->Members().size()));
}

void UsageTracker::CompleteContainerCreated(const Request& r, std::string_view body) {
  // Empty when StartCreate stopped early, for example on an empty or unreadable payload, and then
  // there is nothing to complete.
  const std::any* held = r.Ctx.Value(&kUsageContextKey);
  if (!held || !listener_) return;
  auto record = std::any_cast<std::shared_ptr<const ImageUsage>>(*held);
  auto answer = Value::Parse(body);
  if (!answer.ok()) {
    ProxyLog().Warnf("unmarshalling container create response: %v", answer.error());
    return;
  }
  std::string id = StrField(&*answer, "Id");
  // An answer without an Id, such as an error message from the engine, made no container to
  // report.
  if (id.empty()) return;
  // The record in the context is shared and const, so the ID goes into a copy, which the queued
  // job then owns.
  ImageUsage copy = *record;
  copy.ContainerID = id;
  Post([this, copy = std::move(copy)] {
    if (auto err = listener_->UpdateImageUsage(base::Context::Background(), copy))
      ProxyLog().Warnf("forwarding container create payload: %v", err);
  });
}

}  // namespace norvak::proxy
