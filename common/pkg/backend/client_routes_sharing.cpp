// The backend client's routes for file sharing, synchronised shares and volumes.
// One file per route group, so that each compiles only the codecs of its own records.

#include "base/format.h"
#include "common/pkg/backend/client.h"

namespace norvak::backend {

// ---- file sharing and synchronised shares ----

base::Error Client::ShareDirectory(const base::Context& ctx, const filesharing::Share& share) {
  // Sharing and unsharing send the same record, for example {"directory":"C:\\src"}; only the last
  // part of the route says which one is meant.
  return Call(ctx, Verb::POST, "/filesharing/share", share);
}
base::Error Client::UnshareDirectory(const base::Context& ctx, const filesharing::Share& share) {
  return Call(ctx, Verb::POST, "/filesharing/unshare", share);
}
base::Error Client::LockDirectory(const base::Context& ctx, const locks::DirectoryLock& lock) {
  // The lock record names a container along with the path, so the body ties the directory to its
  // holder.
  return Call(ctx, Verb::POST, "/locks/lock-directory", lock);
}
base::Result<syncwright::FileShareCreateResponse> Client::CreateSyncwrightFileShare(
    const base::Context& ctx, const syncwright::FileShareCreateRequest& request) {
  // The same route serves creation by POST and listing by GET. The answer to a creation carries
  // the new share's id, which is why this is a Fetch.
  return Fetch<syncwright::FileShareCreateResponse>(ctx, Verb::POST, "/syncwright/file-shares", request);
}
base::Result<std::vector<syncwright::FileShare>> Client::GetSyncwrightFileShares(const base::Context& ctx) {
  return Fetch<std::vector<syncwright::FileShare>>(ctx, Verb::GET, "/syncwright/file-shares");
}
base::Result<syncwright::FileSharesConfig> Client::GetSyncwrightFileSharesConfig(const base::Context& ctx) {
  return Fetch<syncwright::FileSharesConfig>(ctx, Verb::GET, "/syncwright/file-shares/config");
}

// ---- volumes ----

base::Error Client::AddVolumeBackup(const base::Context& ctx, const std::string& volumeName,
                                    const volumebackup::BackupSchedule& schedule) {
  // The volume's name is part of the path: "data" posts to /volume/data/backup. Adding and
  // updating share this path, so the verb must stay POST here and PUT in UpdateVolumeBackup.
  return Call(ctx, Verb::POST, base::Sprintf("/volume/%v/backup", volumeName), schedule);
}
base::Error Client::UpdateVolumeBackup(const base::Context& ctx, const std::string& volumeName,
                                       const volumebackup::BackupSchedule& schedule) {
  return Call(ctx, Verb::PUT, base::Sprintf("/volume/%v/backup", volumeName), schedule);
}
base::Error Client::ExportVolumeToCloud(const base::Context& ctx, const std::string& volume,
                                        const volumebackup::Cloud& cloud) {
  // Unlike the backup calls, the export and import calls name the volume in the query, where it is
  // escaped: "v 1" is sent as volume=v+1. The target goes into the body.
  return Call(ctx, Verb::POST, Query().Always("volume", volume).Apply("/volume/export/cloud"), cloud);
}
base::Error Client::ExportVolumeToRegistry(const base::Context& ctx, const std::string& volume,
                                           const volumebackup::Registry& registry) {
  return Call(ctx, Verb::POST, Query().Always("volume", volume).Apply("/volume/export/registry"), registry);
}
base::Error Client::ImportVolumeFromRegistry(const base::Context& ctx, const std::string& volume,
                                             const volumebackup::Registry& registry) {
  // Takes the same Registry record as the export; here it describes the source and not the target.
  return Call(ctx, Verb::POST, Query().Always("volume", volume).Apply("/volume/import/registry"), registry);
}
base::Result<std::map<std::string, volumebackup::Action>> Client::GetVolumeProgress(const base::Context& ctx) {
  // Keyed by volume name: {"data":"clone"} becomes one entry, "data" with the action "clone".
  return Fetch<std::map<std::string, volumebackup::Action>>(ctx, Verb::GET, "/volume/progress");
}

}  // namespace norvak::backend
