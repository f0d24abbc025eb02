#include "common/cmd/corehost/internal/registryaccess/policy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "base/context.h"
#include "base/format.h"
#include "base/json.h"
#include "base/no_destructor.h"
#include "base/url.h"
#include "common/pkg/orgpolicy/orgpolicy.h"
#include "common/pkg/accessmanagement/accessmanagement.h"
#include "common/pkg/httpclient/httpclient.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/obfuscate/obfuscate.h"
#include "common/pkg/paths/paths.h"
#include "common/pkg/version/version.h"

namespace norvak::corehost::registryaccess {

const base::Error ErrUserIsLoggedOut = base::Error::New("user is logged out");
const base::Error ErrPrivilegedAgentNotInstalled = base::Error::New("privileged agent not installed");

namespace {

const logger::ComponentLogger& Log() {
  static const logger::ComponentLogger log = logger::Component("registryaccess");
  return log;
}

registryaccesstypes::Download Disabled() {
  return registryaccesstypes::Download{false, registryaccesstypes::DefaultTimes(), registryaccesstypes::AllowAll()};
}

struct cache {
  std::mutex m;
  registryaccesstypes::Download policy = Disabled();
};
cache& Cache() {
  static base::NoDestructor<cache> c;
  return *c;
}

std::string SharedFile(std::string_view name) {
  auto p = paths::ProgramData("NorvakDesktop", name);
  return p.ok() ? *p : std::string();
}

// Reads the file only when its owner is the service and no one else may write it; the check
// is made on the opened file, so a swap after the check changes nothing.
base::Result<std::string> readServiceFile(const std::string& path, uid_t serviceUID) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return base::PathErrno("open", path, errno);
  struct stat st {};
  std::string data;
  base::Error err;
  if (::fstat(fd, &st) != 0) {
    err = base::PathErrno("stat", path, errno);
  } else if (!S_ISREG(st.st_mode)) {
    err = base::Errorf("%s is not a regular file", path);
  } else if (st.st_uid != serviceUID || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    err = base::Errorf("%s may be written by others than the privileged service (owner %d, mode %04o)", path,
                       int(st.st_uid), int(st.st_mode & 07777));
  } else {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = base::PathErrno("read", path, errno);
        break;
      }
      if (n == 0) break;
      data.append(buf, size_t(n));
      if (data.size() > (16u << 20)) {
        err = base::Errorf("%s is too large", path);
        break;
      }
    }
  }
  ::close(fd);
  if (err) return err;
  return data;
}

}  // namespace

registryaccesstypes::Download Get(const std::string& tunnelryCIDR) {
  registryaccesstypes::Download d;
  {
    std::lock_guard l(Cache().m);
    d = Cache().policy;
  }
  auto now = base::Now();
  if (!d.Enabled) {
    d.Access = registryaccesstypes::AllowAll();
  } else if (d.Times.RefreshGracePeriodEnds.t && now > *d.Times.RefreshGracePeriodEnds.t) {
    auto end = *d.Times.RefreshGracePeriodEnds.t;
    Log().Warnf("Vetgate grace period ended at %s (%s ago). Disabling registry access",
                d.Times.RefreshGracePeriodEnds.String(), base::FormatDuration(now - end));
    d.Access = registryaccesstypes::DenyAll();
  }
  for (const char* text : {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "127.0.0.0/8"}) {
    d.Access.Allow.push_back(registryaccesstypes::Value{text});
  }
  d.Access.Allow.push_back(registryaccesstypes::Value{tunnelryCIDR});
  return d;
}

void updateCachedPolicy(registryaccesstypes::Download d) {
  std::lock_guard l(Cache().m);
  Cache().policy = std::move(d);
}

base::Result<registryaccesstypes::Download> read(const std::string& restrictionFile, const std::string& policyFile,
                                                 uid_t serviceUID) {
  if (!accessmanagement::IsRestrictionEnabled(restrictionFile)) return Disabled();
  auto data = readServiceFile(policyFile, serviceUID);
  registryaccesstypes::Download d;
  base::Error err = data.ok() ? d.UnmarshalJSON(*data) : data.error();
  if (err) return base::Wrap(err, base::Sprintf("reading %s", policyFile));
  return d;
}

base::Result<registryaccesstypes::Download> readPolicyFromDisk() {
  return read(SharedFile("registry.json"), SharedFile("access.json"));
}

base::Result<Times> downloader::Download() {
  auto versions = version::Load();
  if (!versions.ok()) return versions.error();
  downloadRequest r;
  r.stage = stage;
  r.host = host;
  r.userAgent = "Norvak-Desktop/" + (*versions)->AppVersion;
  r.userID = paths::UserID();
  r.token = accessToken ? accessToken() : "";
  if (r.token.empty()) return ErrUserIsLoggedOut;
  r.proxy = proxyFor ? proxyFor() : "";
  if (!r.proxy.empty()) {
    Log().Infof("will download Vetgate policy via proxy %s", obfuscate::URLFromString(r.proxy));
  } else {
    Log().Info("will download Vetgate policy directly without a proxy");
  }
  auto proxy = base::ParseURL(r.proxy);
  if (!proxy.ok()) return base::Wrap(proxy.error(), base::Sprintf("parsing HTTPS proxy %s", r.proxy));
  auto d = download(r);
  if (!d.ok()) return d.error();
  updateCachedPolicy(*d);
  return d->Times;
}

base::Result<registryaccesstypes::Download> downloader::download(const downloadRequest& r) {
  base::Error err = privilegedDownload(r);
  if (!err) return readFromDisk();
  if (base::Is(err, ErrPrivilegedAgentNotInstalled)) return unprivilegedDownload(r);
  return err;
}

base::Error downloader::privilegedDownload(const downloadRequest& r) {
  auto client = privilegedClient ? privilegedClient() : nullptr;
  if (!client) return ErrPrivilegedAgentNotInstalled;
  auto ctx = base::Context::Background();
  if (client->Ping(ctx)) return ErrPrivilegedAgentNotInstalled;
  return client->DownloadAndCachePolicy(ctx, r.stage, r.userAgent, r.userID, r.proxy, r.token);
}

base::Result<registryaccesstypes::Download> downloader::unprivilegedDownload(const downloadRequest& r) {
  auto d = directDownload ? directDownload(r) : base::Result<registryaccesstypes::Download>(base::Errorf("no policy service"));
  if (d.ok()) return d;
  auto disk = readFromDisk();
  if (disk.ok() && disk->Times.RefreshGracePeriodEnds.t && base::Now() < *disk->Times.RefreshGracePeriodEnds.t) {
    Log().Infof("Vetgate policy download failed, but current policy on disk is valid until %s",
                disk->Times.RefreshGracePeriodEnds.String());
    return disk;
  }
  return base::Errorf("downloading policy: %w", d.error());
}

std::shared_ptr<downloader> NewDownloader(bool stage, std::function<std::string()> accessToken,
                                          std::function<std::string()> proxyFor, std::string host) {
  auto d = std::make_shared<downloader>();
  d->stage = stage;
  d->host = std::move(host);
  d->accessToken = std::move(accessToken);
  d->proxyFor = std::move(proxyFor);
  d->privilegedClient = [] { return windows::serviceclient::NewClient("registryaccessPKG"); };
  d->directDownload = [](const downloadRequest& r) -> base::Result<registryaccesstypes::Download> {
    auto proxy = base::ParseURL(r.proxy);
    auto c = orgpolicy::NewClient(r.stage, r.userAgent, r.userID, r.token, proxy.ok() ? *proxy : base::URL{});
    if (!r.host.empty()) c.hubURL = "https://" + r.host;
    auto got = c.DownloadPolicy();
    if (!got.ok()) return got.error();
    auto text = base::json::Marshal(*got);
    if (!text.ok()) return text.error();
    registryaccesstypes::Download d;
    if (auto err = d.UnmarshalJSON(*text)) return err;
    return d;
  };
  return d;
}

int isHubResponding(const std::string& url) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  auto req = httpclient::NewRequestWithContext(ctx, "HEAD", url);
  if (!req.ok()) return 2;
  httpclient::Client client;
  auto resp = client.Do(*req);
  cancel();
  if (!resp.ok()) return 2;
  // Only the status counts; a body that fails to close changes nothing about it.
  if ((*resp)->Body) (*resp)->Body->Close().IgnoreError();
  if ((*resp)->StatusCode == 200) return 0;
  if ((*resp)->StatusCode != 500) {
    Log().Warnf("unexpected HTTP status code from hub: %d %s", (*resp)->StatusCode, (*resp)->Status);
  }
  return 1;
}

}  // namespace norvak::corehost::registryaccess
