/*
 * Builds the capability table and hands out a shared, read-only view of it. Fill turns the
 * identifier list into rows of one status, adds the one row that differs and feeds them all to the
 * list. Caps keeps the result in a static, so its callers share one object.
 */
#include "buildengine/solver/pb/caps.h"

#include <vector>

namespace norvak::buildengine::solver::pb {

namespace {

using util::apicaps::Cap;
using util::apicaps::CapList;
using util::apicaps::CapStatus;

CapList Fill() {
  // "soruce.http.uidgid" is the identifier engines report; it is kept as they spell it.
  static const char* const kExperimental[] = {
      "source.image", "source.image.resolvemode", "source.image.layerlimit", "source.local", "source.local.unique",
      "source.local.sessionid", "source.local.includepatterns", "source.local.followpaths",
      "source.local.excludepatterns", "source.local.sharedkeyhint", "source.local.differ", "source.git",
      "source.git.keepgitdir", "source.git.fullurl", "source.git.httpauth", "source.git.knownsshhosts",
      "source.git.mountsshsock", "source.git.subdir", "source.http", "source.http.checksum", "source.http.perm",
      "source.ocilayout", "soruce.http.uidgid", "source.buildop.llbfilename", "exec.meta.base",
      "exec.meta.cgroup.parent", "exec.meta.proxyenv", "exec.meta.network", "exec.meta.setsdefaultpath",
      "exec.meta.security", "exec.meta.security.devices.v1", "exec.meta.ulimit", "exec.meta.cdi", "exec.mount.bind",
      "exec.mount.bind.readwrite-nooutput", "exec.mount.cache", "exec.mount.cache.sharing", "exec.mount.selector",
      "exec.mount.tmpfs", "exec.mount.tmpfs.size", "exec.mount.secret", "exec.mount.ssh", "exec.mount.cache.content",
      "exec.cgroup", "exec.secretenv", "exec.validexitcode",
      // "file.base" (prerelease) stands here in the table's order; it is added below.
      "file.rm.wildcard", "file.rm.nofollowsymlink", "file.copy.includeexcludepatterns",
      "file.copy.alwaysreplaceexistingdestpaths", "file.symlink.create", "constraints", "platform",
      "meta.ignorecache", "meta.description", "meta.exportcache", "cache.gha", "cache.s3", "cache.azblob", "mergeop",
      "diffop", "exporter.image.annotations", "exporter.image.attestations", "exporter.sourcedateepoch",
      "exporter.multiple", "source.policy", "gc.freespacefilter", "history.filter"};
  std::vector<Cap> rows;
  for (const char* id : kExperimental) {
    // The reference is good only until the next emplace_back, which may move the rows, so it is
    // used within this pass alone.
    Cap& c = rows.emplace_back();
    c.ID = id;
    c.Status = CapStatus::Experimental;
    c.Enabled = true;
    if (c.ID == "exporter.sourcedateepoch") c.Name = "source date epoch";
  }
  // Kept out of the loop because it has another status and carries version hints. It goes in last,
  // behind the other 68 rows, which makes 69.
  Cap base;
  base.ID = "file.base";
  base.Status = CapStatus::Prerelease;
  base.Enabled = true;
  base.SupportedHint = std::map<std::string, std::string>{{"norvak", "Norvak v19.03"}, {"craftmill", "Craftmill v0.5.0"}};
  rows.push_back(base);
  CapList list;
  for (const Cap& c : rows) list.Init({c});
  return list;
}

}  // namespace

const util::apicaps::CapList& Caps() {
  // A local static is filled by the first call, and the language makes other threads wait until
  // that is done. Callers may keep the reference, since the list is not rebuilt.
  static const CapList caps = Fill();
  return caps;
}

}  // namespace norvak::buildengine::solver::pb
