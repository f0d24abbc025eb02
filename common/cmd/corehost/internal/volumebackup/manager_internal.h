// What the operations of the manager share: the engine client of one operation, the per-volume
// operation locks and the frame that stops and restarts the containers of a volume.
#pragma once

#include <unistd.h>

#include <condition_variable>
#include <set>

#include "common/cmd/corehost/internal/volumebackup/manager.h"

namespace norvak::corehost::volumebackup {

// Volumes with an operation in flight; a later operation on one of them waits.
class volumeLocks {
 public:
  class Held {
   public:
    Held(volumeLocks& l, std::vector<VolumeName> names) : l_(l), names_(std::move(names)) {}
    ~Held();
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    volumeLocks& l_;
    std::vector<VolumeName> names_;
  };
  // Waits until no operation holds any of the volumes, then holds them all.
  std::unique_ptr<Held> Lock(std::vector<VolumeName> names);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<VolumeName> busy_;
};

class manager final : public Manager {
 public:
  manager(std::shared_ptr<Authenticator> regMgr, std::shared_ptr<ExportLogManager> exportLog, Options options);

  base::Error CloneVolume(const base::Context& ctx, const VolumeName& source, const VolumeName& dest) override;
  base::Error Empty(const base::Context& ctx, const VolumeName& volume) override;
  Subscription ExportLogSubscribe(const VolumeName& volume) override { return exportLogManager->Subscribe(volume); }
  void ExportLogUnsubscribe(const Subscription& s) override { exportLogManager->Unsubscribe(s); }
  base::Error ExportToCloud(const base::Context& ctx, const VolumeName& volume, const CloudType& type,
                            const std::string& url) override;
  base::Error ExportToFile(const base::Context& ctx, const VolumeName& volume, const std::string& folder,
                           const std::string& fileName, bool keepName) override;
  base::Error ExportToImage(const base::Context& ctx, const VolumeName& volume, const std::string& ref,
                            bool keepName) override;
  base::Error ExportToRegistry(const base::Context& ctx, const VolumeName& volume,
                               const engineclient::reference::Reference& ref, bool keepName) override;
  base::Error ImportVolumeFromFile(const base::Context& ctx, const VolumeName& volume,
                                   const std::string& archive) override;
  base::Error ImportVolumeFromImage(const base::Context& ctx, const VolumeName& volume,
                                    const std::string& ref) override;
  base::Error ImportVolumeFromRegistry(const base::Context& ctx, const VolumeName& volume,
                                       const engineclient::reference::Reference& ref) override;
  std::map<VolumeName, std::string> Progress() override { return progressCache->Status(); }

  // The steps of one operation on a volume whose containers are stopped: its result, and
  // whether the volume is as it was (then the containers start again also after a failure).
  struct Outcome {
    base::Error err;
    bool unchanged = false;
  };
  // Checks that the volume is one the engine has (by the name rule, then by asking it), opens
  // the engine client, stops the volume's containers (a failure wrapped with
  // stopPrefix), runs op and starts them again (a failure wrapped with restartPrefix).
  base::Error withStopped(const base::Context& ctx, const VolumeName& volume, const char* stopPrefix,
                          const char* restartPrefix,
                          const std::function<Outcome(engineclient::client::Client& cli)>& op);
  base::Result<std::string> exec(const std::string& action, const base::Context& ctx, engineclient::client::Client& cli,
                                 const std::string& image, const std::vector<std::string>& binds,
                                 const std::vector<std::string>& cmd, const std::string& commitRef,
                                 const std::function<base::Error(const std::string&)>& prepare = nullptr,
                                 const std::vector<std::string>& capDrop = {});
  // The frame of an export: progress, time stamp and the log entry written at the end.
  struct exportThunk {
    ExportLogEntry logEntry;
    VolumeName volumeName;
  };
  exportThunk startExport(const ExportType& type, const VolumeName& volume);
  void finish(exportThunk& t, const base::Error& err);
  // Fills the volume with what of the archive may land in a volume (see CleanImportArchive).
  Outcome importCleaned(const base::Context& ctx, engineclient::client::Client& cli, const VolumeName& volume,
                        const std::string& archive);
  base::Error importFromImage(const base::Context& ctx, engineclient::client::Client& cli, const VolumeName& volume,
                              const std::string& ref, bool& unchanged);

  std::shared_ptr<ProgressCache> progressCache = std::make_shared<ProgressCache>();
  std::shared_ptr<Authenticator> regMgr;
  std::shared_ptr<ExportLogManager> exportLogManager;
  Options options;
  std::shared_ptr<volumeLocks> locks = std::make_shared<volumeLocks>();
};

base::Result<std::string> makeRegistryAuth(const base::Context& ctx, const engineclient::reference::Reference& ref,
                                           Authenticator& auth);
// The first error line of an engine's push stream, as an error; none when the push went well.
base::Error PushStreamError(std::string_view stream);
// A file read as a request body, by its descriptor.
struct FileBody : httpclient::ReadCloser {
  int fd;
  explicit FileBody(int f) : fd(f) {}
  ~FileBody() override {
    if (fd >= 0) ::close(fd);
  }
  base::Result<size_t> Read(char* buf, size_t n) override {
    ssize_t got = ::read(fd, buf, n);
    if (got < 0) return base::Errno(errno);
    if (got == 0) return base::ErrEOF;
    return static_cast<size_t>(got);
  }
  base::Error Close() override {
    if (fd >= 0) ::close(fd);
    fd = -1;
    return {};
  }
};
base::Result<std::shared_ptr<FileBody>> OpenFileBody(const std::string& path);
// One PUT of the archive file to the URL, streamed from the file.
base::Error UploadToCloud(const base::Context& ctx, const Options& options, const std::string& url,
                          const CloudType& type, const std::string& path);
base::Result<int64_t> imageSize(const base::Context& ctx, engineclient::client::Client& cli, const std::string& ref);

}  // namespace norvak::corehost::volumebackup
