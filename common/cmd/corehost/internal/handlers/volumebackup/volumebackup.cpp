#include "common/cmd/corehost/internal/handlers/volumebackup/volumebackup.h"

#include <atomic>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/channel_watch.h"
#include "base/url.h"
#include "common/cmd/corehost/internal/handlers/access.h"
#include "common/cmd/corehost/internal/handlers/answer.h"
#include "common/pkg/ipc/ipcstream/ipcstream.h"
#include "common/pkg/logger/logger.h"
#include "engineclient/reference/reference.h"
#include "platform/env.h"

namespace norvak::corehost::handlers::volumebackup {

namespace vb = corehost::volumebackup;
namespace api = backend::volumebackup;

namespace {

const logger::ComponentLogger& Log() {
  static const logger::ComponentLogger l = logger::Component("volume");
  return l;
}

bool label(std::string_view s, size_t min, size_t max, bool upper) {
  if (s.size() < min || s.size() > max) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || (upper && c >= 'A' && c <= 'Z');
    if (!ok) return false;
  }
  return true;
}

// The labels of host in front of domain, when host lies inside it by whole labels.
std::optional<std::vector<std::string>> labelsBefore(const std::string& host, const std::string& domain) {
  if (domain.empty() || host.size() <= domain.size() + 1 || !host.ends_with("." + domain)) return std::nullopt;
  return base::Split(std::string_view(host).substr(0, host.size() - domain.size() - 1), ".");
}

// A name is refused before anything runs: a bad request, not an engine failure.
base::Error badName(const std::string& volume, const BadRequest& bad) {
  if (auto err = vb::CheckVolumeName(volume)) return bad(err);
  return {};
}

}  // namespace

CloudDomains CloudDomainsFromSettings() {
  CloudDomains d;
  auto setting = [](const char* name, std::string& value) {
    if (std::string v = platform::Getenv(name); !v.empty()) value = v;
  };
  setting("NORVAK_VOLUME_CLOUD_AWS", d.aws);
  setting("NORVAK_VOLUME_CLOUD_AZURE", d.azure);
  setting("NORVAK_VOLUME_CLOUD_GCP", d.gcp);
  return d;
}

base::Error checkCloudURL(const CloudDomains& domains, const std::string& cloudType, const std::string& url) {
  const char* name = cloudType == "aws" ? "AWS" : cloudType == "azure" ? "Azure" : cloudType == "gcp" ? "GCP" : nullptr;
  if (!name) return {};
  auto invalid = [&] { return base::Errorf("invalid %s URL: %s", name, url.substr(0, url.find_first_of("?#"))); };
  auto u = base::ParseURL(url);
  // The upload carries the user's data and its authorisation: TLS only, to the host named.
  if (!u.ok() || u->Scheme != "https" || u->User || u->Hostname().empty()) return invalid();
  const std::string host = u->Hostname();
  if (cloudType == "gcp") return host == domains.gcp ? base::Error{} : invalid();
  if (cloudType == "azure") {
    auto before = labelsBefore(host, domains.azure);
    return before && before->size() == 1 && label((*before)[0], 1, 255, true) ? base::Error{} : invalid();
  }
  // bucket.s3.amazonaws.com, bucket.s3.region.amazonaws.com or bucket.s3-region.amazonaws.com
  auto before = labelsBefore(host, domains.aws);
  if (!before || before->size() < 2 || before->size() > 3 || !label((*before)[0], 1, 255, true)) return invalid();
  const std::string& service = (*before)[1];
  if (before->size() == 3) return service == "s3" && label((*before)[2], 2, 12, false) ? base::Error{} : invalid();
  if (service == "s3") return {};
  return service.starts_with("s3-") && label(std::string_view(service).substr(3), 2, 12, false) ? base::Error{}
                                                                                                 : invalid();
}

Handler::Handler(std::shared_ptr<SchedulerManager> s, const std::shared_ptr<component::Factory>& factory,
                 std::shared_ptr<Manager> m, CloudDomains d)
    : backupManager(std::move(m)), scheduleEvents(ipc::NewEvents()), scheduler(std::move(s)), domains(std::move(d)) {
  scheduleSubscriber = component::NewSubscriber<ipc::ipcstream::Event, ipc::ipcstream::Event>(
      factory, component::Source{"volumebackupschedule"});
  auto events = scheduleEvents;
  scheduleSubscriber->OnChanges([events](const ipc::ipcstream::Event&, const ipc::ipcstream::Event& now) {
    if (auto err = events->Publish(ipc::Payload(now))) Log().Warn("publishing volume backup schedule:", err);
  });
  // The publisher's last event, for the stream's first subscriber.
  auto current = scheduleSubscriber->Get();
  // The record always marshals.
  if (!current.Source.empty()) scheduleEvents->Publish(ipc::Payload(current)).IgnoreError();
}

Handler::~Handler() { scheduleEvents->Stop(); }

base::Error Handler::CloneVolume(const base::Context& ctx, const std::string& volume, const std::string& dest,
                                 const BadRequest& bad) {
  if (volume.empty()) return bad(base::Error::New("volume is required"));
  if (dest.empty()) return bad(base::Error::New("destVolume is required"));
  if (auto err = badName(volume, bad)) return err;
  if (auto err = badName(dest, bad)) return err;
  Log().Infof("volumeName: %s", volume);
  Log().Infof("destVolume: %s", dest);
  return backupManager->CloneVolume(ctx, volume, dest);
}

base::Error Handler::EmptyVolume(const base::Context& ctx, const std::string& volume, const BadRequest& bad) {
  if (volume.empty()) return bad(base::Error::New("volume is required"));
  if (auto err = badName(volume, bad)) return err;
  Log().Infof("volume: %s", volume);
  return backupManager->Empty(ctx, volume);
}

base::Error Handler::ExportVolumeToCloud(const base::Context& ctx, const std::string& volume,
                                         const std::string& cloudType, const std::string& url, const BadRequest& bad) {
  if (volume.empty()) return bad(base::Error::New("volume is required"));
  if (auto err = badName(volume, bad)) return err;
  if (auto err = checkCloudURL(domains, cloudType, url)) return bad(err);
  return backupManager->ExportToCloud(ctx, volume, cloudType, url);
}

base::Error Handler::ExportVolumeToFile(const base::Context& ctx, const std::string& volume, const std::string& path,
                                        const std::string& fileName, const BadRequest& bad) {
  if (volume.empty()) return bad(base::Error::New("volume is required"));
  if (path.empty()) return bad(base::Error::New("path is required"));
  if (fileName.empty()) return bad(base::Error::New("fileName is required"));
  if (auto err = badName(volume, bad)) return err;
  return backupManager->ExportToFile(ctx, volume, path, fileName, true);
}

base::Error Handler::ExportVolumeToImage(const base::Context& ctx, const std::string& volume, const std::string& image,
                                         const BadRequest& bad) {
  if (volume.empty()) return bad(base::Error::New("volume is required"));
  if (image.empty()) return bad(base::Error::New("image is required"));
  if (auto err = badName(volume, bad)) return err;
  Log().Infof("volume: %s", volume);
  Log().Infof("image: %s", image);
  return backupManager->ExportToImage(ctx, volume, image, true);
}

base::Error Handler::ExportVolumeToRegistry(const base::Context& ctx, const std::string& volume,
                                            const std::string& ref, const BadRequest& bad) {
  if (volume.empty()) return bad(base::Error::New("volume is required"));
  if (auto err = badName(volume, bad)) return err;
  auto parsed = vb::ParseFullyQualified(ref);
  if (!parsed.ok()) return bad(base::Errorf("parsing reference: %w", parsed.error()));
  return backupManager->ExportToRegistry(ctx, volume, *parsed, true);
}

base::Error Handler::ImportVolumeFromFile(const base::Context& ctx, const std::string& volume,
                                          const std::string& source, const BadRequest& bad) {
  if (volume.empty()) return bad(base::Error::New("volume is required"));
  if (source.empty()) return bad(base::Error::New("source is required"));
  if (auto err = badName(volume, bad)) return err;
  Log().Infof("volume: %s", volume);
  Log().Infof("source: %s", source);
  return backupManager->ImportVolumeFromFile(ctx, volume, source);
}

base::Error Handler::ImportVolumeFromImage(const base::Context& ctx, const std::string& volume,
                                           const std::string& source, const BadRequest& bad) {
  if (volume.empty()) return bad(base::Error::New("volume is required"));
  if (source.empty()) return bad(base::Error::New("source is required"));
  if (auto err = badName(volume, bad)) return err;
  Log().Infof("volume: %s", volume);
  Log().Infof("source: %s", source);
  return backupManager->ImportVolumeFromImage(ctx, volume, source);
}

base::Error Handler::ImportVolumeFromRegistry(const base::Context& ctx, const std::string& volume,
                                              const std::string& ref, const BadRequest& bad) {
  if (volume.empty()) return bad(base::Error::New("volume is required"));
  if (auto err = badName(volume, bad)) return err;
  Log().Infof("volume: %s", volume);
  Log().Infof("reference: %s", ref);
  auto parsed = vb::ParseFullyQualified(ref);
  if (!parsed.ok()) return bad(parsed.error());
  Log().Infof("parsedRef: %s", parsed->String());
  return backupManager->ImportVolumeFromRegistry(ctx, volume, *parsed);
}

std::map<VolumeName, std::string> Handler::GetVolumeProgress() { return backupManager->Progress(); }

base::Error Handler::AddVolumeBackup(const std::string& volume, const vb::BackupSchedule& schedule,
                                     const BadRequest& bad) {
  if (volume.empty()) return bad(base::Error::New("volumeName is required"));
  if (auto err = badName(volume, bad)) return err;
  const auto& r = schedule.Recurrence;
  auto expr = vb::GetCronExpression(r.Frequency, r.MonthDay, vb::TimeText(r.Time), r.WeekDays);
  if (!expr.ok()) return bad(expr.error());
  return scheduler->AddOrUpdateTask(volume, schedule);
}

base::Error Handler::UpdateVolumeBackup(const std::string& volume, const vb::BackupSchedule& schedule,
                                        const BadRequest& bad) {
  if (volume.empty()) return bad(base::Error::New("volumeName is required"));
  if (auto err = badName(volume, bad)) return err;
  return scheduler->AddOrUpdateTask(volume, schedule);
}

base::Error Handler::RemoveVolumeBackup(const std::string& volume, const BadRequest& bad) {
  if (volume.empty()) return bad(base::Error::New("volumeName is required"));
  return scheduler->RemoveTask(volume);
}

base::Error Handler::exportLogStream(ipc::Session& s) {
  const std::string volume = s.Param("volumeName");
  if (volume.empty()) return s.BadRequest(base::Error::New("volumeName is required"));
  if (auto err = vb::CheckVolumeName(volume)) return s.BadRequest(err);
  // The stream's own publisher, and the follower that feeds it from the subscription without a
  // thread of its own: both go when the stream ends, which may be long after this handler has
  // returned.
  struct follower {
    std::shared_ptr<ipc::Events> events = ipc::NewEvents();
    std::shared_ptr<Manager> m;
    vb::Subscription sub;
    std::atomic<bool> subscribed{true};
    base::ChannelWatch watch;
    void unsubscribe() {
      if (subscribed.exchange(false)) m->ExportLogUnsubscribe(sub);
    }
    ~follower() {
      watch.Reset();
      unsubscribe();
      events->Stop();
    }
  };
  auto f = std::make_shared<follower>();
  f->m = backupManager;
  f->sub = backupManager->ExportLogSubscribe(volume);
  const base::Context ctx = s.RequestContext();
  f->watch = base::Follow<std::vector<vb::ExportLogEntry>>(
      "volume-exportlog", f->sub.Events(), ctx, [ctx, f = f.get()](std::optional<std::vector<vb::ExportLogEntry>> list) {
        if (!list) return f->unsubscribe();
        if (ctx.IsDone()) return;
        if (auto err = f->events->Publish(ipc::Payload(*list))) Log().Warn("publishing export log updates", err);
      });
  auto events = f->events;
  return events->Stream(s, std::move(f));
}

std::vector<ipc::Route> Handler::Routes() {
  using ipc::Method;
  auto bad = [](ipc::Session& s) { return [&s](base::Error e) { return s.BadRequest(std::move(e)); }; };
  auto q = [](ipc::Session& s, const char* name) { return s.QueryParam(name); };
  auto ans = [](ipc::Session& s, base::Error err) { return s.Error(std::move(err)); };
  return {
      {Method::POST, "/volume/clone",
       [=, this](ipc::Session& s) {
         return ans(s, CloneVolume(s.RequestContext(), q(s, "volume"), q(s, "destVolume"), bad(s)));
       },
       {AllowHost}},
      {Method::POST, "/volume/import/file",
       [=, this](ipc::Session& s) {
         return ans(s, ImportVolumeFromFile(s.RequestContext(), q(s, "volume"), q(s, "source"), bad(s)));
       },
       {AllowHost}},
      {Method::POST, "/volume/import/image",
       [=, this](ipc::Session& s) {
         return ans(s, ImportVolumeFromImage(s.RequestContext(), q(s, "volume"), q(s, "source"), bad(s)));
       },
       {AllowHost}},
      {Method::POST, "/volume/import/registry",
       handlers::WithBody<api::Registry>([=, this](ipc::Session& s, const api::Registry& body) {
         return ImportVolumeFromRegistry(s.RequestContext(), q(s, "volume"), body.Reference, bad(s));
       }),
       {AllowHost}},
      {Method::POST, "/volume/empty",
       [=, this](ipc::Session& s) { return ans(s, EmptyVolume(s.RequestContext(), q(s, "volume"), bad(s))); },
       {AllowHost}},
      {Method::POST, "/volume/export/cloud",
       handlers::WithBody<api::Cloud>([=, this](ipc::Session& s, const api::Cloud& body) {
         return ExportVolumeToCloud(s.RequestContext(), q(s, "volume"), body.CloudType, body.Url, bad(s));
       }),
       {AllowHost}},
      {Method::POST, "/volume/export/file",
       [=, this](ipc::Session& s) {
         return ans(s,
                    ExportVolumeToFile(s.RequestContext(), q(s, "volume"), q(s, "path"), q(s, "fileName"), bad(s)));
       },
       {AllowHost}},
      {Method::POST, "/volume/export/image",
       [=, this](ipc::Session& s) {
         return ans(s, ExportVolumeToImage(s.RequestContext(), q(s, "volume"), q(s, "image"), bad(s)));
       },
       {AllowHost}},
      {Method::POST, "/volume/export/registry",
       handlers::WithBody<api::Registry>([=, this](ipc::Session& s, const api::Registry& body) {
         return ExportVolumeToRegistry(s.RequestContext(), q(s, "volume"), body.Reference, bad(s));
       }),
       {AllowHost}},
      {Method::GET, "/volume/progress", [this](ipc::Session& s) { return s.JsonResponse(GetVolumeProgress()); },
       {AllowHost}},
      {Method::GET, "/volume/backup", [this](ipc::Session& s) { return scheduleEvents->Stream(s); }, {AllowHost}},
      {Method::POST, "/volume/:volumeName/backup",
       handlers::WithBody<vb::BackupSchedule>([=, this](ipc::Session& s, const vb::BackupSchedule& body) {
         return AddVolumeBackup(s.Param("volumeName"), body, bad(s));
       }),
       {AllowHost}},
      {Method::PUT, "/volume/:volumeName/backup",
       handlers::WithBody<vb::BackupSchedule>([=, this](ipc::Session& s, const vb::BackupSchedule& body) {
         return UpdateVolumeBackup(s.Param("volumeName"), body, bad(s));
       }),
       {AllowHost}},
      {Method::DELETE, "/volume/:volumeName/backup",
       [=, this](ipc::Session& s) { return ans(s, RemoveVolumeBackup(s.Param("volumeName"), bad(s))); },
       {AllowHost}},
      {Method::GET, "/volume/:volumeName/exportlog", [this](ipc::Session& s) { return exportLogStream(s); },
       {AllowHost}},
  };
}

base::Error DecodeRouteBody(std::string_view route, std::string_view body) {
  if (route == "cloud") {
    api::Cloud c;
    return base::json::Unmarshal(body, c);
  }
  if (route == "registry") {
    api::Registry r;
    if (auto err = base::json::Unmarshal(body, r)) return err;
    return vb::ParseFullyQualified(r.Reference).ok() ? base::Error{} : base::Error::New("reference");
  }
  vb::BackupSchedule b;
  if (auto err = base::json::Unmarshal(body, b)) return err;
  const auto& r = b.Recurrence;
  return vb::GetCronExpression(r.Frequency, r.MonthDay, vb::TimeText(r.Time), r.WeekDays).ok()
             ? base::Error{}
             : base::Error::New("recurrence");
}

}  // namespace norvak::corehost::handlers::volumebackup
