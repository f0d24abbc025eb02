#include "worktable/pkg/analytics/analytics.h"

#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "common/pkg/logger/logger.h"

namespace norvak::worktable::analytics {

namespace {

logger::ComponentLogger& log() {
  static logger::ComponentLogger l = logger::Component("analytics");
  return l;
}

// Context keys: the held event and the client.
const int kEventKey = 0;
const int kClientKey = 1;

// Every field of other that is not empty replaces e's; a start time only while e has none.
void fill(DevEnvsEvent& e, const DevEnvsEvent& other) {
  auto text = [](std::string& to, const std::string& from) {
    if (!from.empty()) to = from;
  };
  text(e.Action, other.Action);
  text(e.DevenvsVersion, other.DevenvsVersion);
  if (e.StartTime.IsZero()) e.StartTime = other.StartTime;
  if (other.DurationSecs != 0) e.DurationSecs = other.DurationSecs;
  text(e.Route, other.Route);
  text(e.Method, other.Method);
  text(e.UserAgent, other.UserAgent);
  if (other.StatusCode != 0) e.StatusCode = other.StatusCode;
  text(e.ErrorHash, other.ErrorHash);
  text(e.Editor, other.Editor);
  text(e.EnvID, other.EnvID);
  text(e.RepoHash, other.RepoHash);
  text(e.SubdirHash, other.SubdirHash);
  if (other.HasHostDir) e.HasHostDir = true;
  text(e.Source, other.Source);
  text(e.DetectedLanguage, other.DetectedLanguage);
  text(e.BaseImage, other.BaseImage);
  if (other.NumberOfServices != 0) e.NumberOfServices = other.NumberOfServices;
}

std::shared_ptr<DevEnvsEvent> held(const base::Context& ctx) {
  const std::any* v = ctx.Value(&kEventKey);
  if (!v) return nullptr;
  const auto* e = std::any_cast<std::shared_ptr<DevEnvsEvent>>(v);
  return e ? *e : nullptr;
}

std::shared_ptr<Client> heldClient(const base::Context& ctx) {
  const std::any* v = ctx.Value(&kClientKey);
  if (!v) return nullptr;
  const auto* c = std::any_cast<std::shared_ptr<Client>>(v);
  return c ? *c : nullptr;
}

class trackingClient : public Client {
 public:
  explicit trackingClient(std::shared_ptr<client::desktopapi::NorvakDesktopNorvakBackendClient> backend)
      : backend_(std::move(backend)) {}
  void Track(const base::Context& ctx, const DevEnvsEvent& e) override {
    DevEnvsEvent final = FinalEvent(ctx, e);
    auto props = final.ToProperties();
    base::Error err = props ? backend_->Track(ctx, kEventName, *props) : props.error();
    if (err) log().Warnf("analytics failed: %s %v", final.Action, err);
  }

 private:
  std::shared_ptr<client::desktopapi::NorvakDesktopNorvakBackendClient> backend_;
};

class noOpClient : public Client {
 public:
  explicit noOpClient(bool silent) : silent_(silent) {}
  void Track(const base::Context& ctx, const DevEnvsEvent& e) override {
    if (silent_) return;
    DevEnvsEvent final = FinalEvent(ctx, e);
    logger::Fields fields;
    if (auto props = final.ToProperties()) {
      for (const auto& [k, v] : *props) fields[k] = v.is_string() ? v.get<std::string>() : v.dump();
    }
    log().WithFields(fields).Infof("no-op analytics: %s", final.Action);
  }

 private:
  bool silent_;
};

}  // namespace

DevEnvsEvent DevEnvsEvent::Merge(const DevEnvsEvent& other) const {
  DevEnvsEvent out;
  fill(out, *this);
  fill(out, other);
  return out;
}

void DevEnvsEvent::Update(const DevEnvsEvent& other) { fill(*this, other); }

void DevEnvsEvent::SetDevEnv(const devenvs::DevEnv& env) {
  EnvID = env.ID.String();
  RepoHash = Hash(env.Repository);
  SubdirHash = Hash(env.SubDirectory);
  HasHostDir = !env.HostDir.empty();
  Source = env.Source;
}

base::Result<Properties> DevEnvsEvent::ToProperties() const {
  auto json = base::json::Marshal(*this);
  if (!json) return json.error();
  Properties props;
  if (base::Error err = base::json::Unmarshal(*json, props)) return err;
  return props;
}

DevEnvsEvent NewEvent() {
  DevEnvsEvent e;
  e.Action = "default";
  e.DevenvsVersion = kVersion;
  e.StartTime = base::timefield::Time{base::Now()};
  return e;
}

base::Context WithEvent(const base::Context& ctx, const DevEnvsEvent& e) {
  auto current = held(ctx);
  auto next = std::make_shared<DevEnvsEvent>(current ? current->Merge(e) : e);
  return base::WithValue(ctx, &kEventKey, next);
}

base::Context WithClient(const base::Context& ctx, std::shared_ptr<Client> c) {
  return base::WithValue(ctx, &kClientKey, std::move(c));
}

base::Result<std::shared_ptr<DevEnvsEvent>> CurrentEvent(const base::Context& ctx) {
  if (auto e = held(ctx)) return e;
  return base::Error::New("no event found in context");
}

void SetDevEnv(const base::Context& ctx, const devenvs::DevEnv& env) {
  if (auto e = held(ctx)) e->SetDevEnv(env);
}

base::Context Propagate(const base::Context& source, const base::Context& target) {
  auto e = held(source);
  base::Context out = base::WithValue(target, &kEventKey, std::make_shared<DevEnvsEvent>(e ? *e : NewEvent()));
  if (auto c = heldClient(source)) out = WithClient(out, c);
  return out;
}

DevEnvsEvent FinalEvent(const base::Context& ctx, const DevEnvsEvent& e) {
  auto current = held(ctx);
  DevEnvsEvent final = (current ? *current : NewEvent()).Merge(e);
  if (!final.StartTime.IsZero()) {
    final.DurationSecs = std::chrono::duration<double>(base::Now() - *final.StartTime.t).count();
  }
  return final;
}

void Track(const base::Context& ctx, const DevEnvsEvent& e) {
  if (auto c = heldClient(ctx)) c->Track(ctx, e);
}

std::string Hash(const std::string& text) {
  if (text.empty()) return "";
  // The digest's bytes from its hexadecimal form.
  const std::string hex = base::MD5Hex(text);
  std::string digest;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) digest.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return base::Base64Encode(digest);
}

std::string ErrorMessageHash(const base::Error& err) { return err ? Hash(err.Message()) : ""; }

std::shared_ptr<Client> NewTrackingClient(std::shared_ptr<client::desktopapi::NorvakDesktopNorvakBackendClient> backend) {
  return std::make_shared<trackingClient>(std::move(backend));
}

std::shared_ptr<Client> NewNoOpClient(bool silent) { return std::make_shared<noOpClient>(silent); }

}  // namespace norvak::worktable::analytics
