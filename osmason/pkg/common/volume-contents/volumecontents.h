// The volume browser on the guest-service socket "volume-contents.sock": lists the engine's
// volumes and their folders, reads, edits and deletes entries, and downloads a file or a
// folder. Every path a request names is opened by the kernel beneath the volume's "_data"
// folder, so a volume that swaps a folder for a link while a request runs cannot lead it out.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/describe.h"
#include "base/error.h"
#include "base/json_extern.h"
#include "base/result.h"
#include "platform/conn.h"

namespace norvak::ipc {
class Server;
}  // namespace norvak::ipc

namespace norvak::osmason::common::volumecontents {

struct VolumeInfo {
  std::string Name;
  std::string Type;
  double Size = 0;
  std::string Mode;
  std::string ATime;
  std::string MTime;
};
BOOST_DESCRIBE_STRUCT(VolumeInfo, (), (Name, Type, Size, Mode, ATime, MTime))
NORVAK_TAGS(VolumeInfo, {"Name", R"(json:"name")"}, {"Type", R"(json:"type")"}, {"Size", R"(json:"size")"},
            {"Mode", R"(json:"mode")"}, {"ATime", R"(json:"atime")"}, {"MTime", R"(json:"mtime")"})

struct VolumeContents {
  std::vector<VolumeInfo> Contents;
};
BOOST_DESCRIBE_STRUCT(VolumeContents, (), (Contents))
NORVAK_TAGS(VolumeContents, {"Contents", R"(json:"contents")"})

struct VolumeFileContent {
  std::string Contents;
};
BOOST_DESCRIBE_STRUCT(VolumeFileContent, (), (Contents))
NORVAK_TAGS(VolumeFileContent, {"Contents", R"(json:"contents")"})

struct editVolumeFileReq {
  std::string VolumeId;
  std::string TargetPath;
  std::string Contents;
};
BOOST_DESCRIBE_STRUCT(editVolumeFileReq, (), (VolumeId, TargetPath, Contents))
NORVAK_TAGS(editVolumeFileReq, {"VolumeId", R"(json:"volumeId")"}, {"TargetPath", R"(json:"targetPath")"},
            {"Contents", R"(json:"contents")"})

struct Metrics {
  int64_t Count = 0;
};
BOOST_DESCRIBE_STRUCT(Metrics, (), (Count))
NORVAK_TAGS(Metrics, {"Count", R"(json:"count")"})

struct Options {
  // The engine's volumes, one folder per volume holding its data in "_data".
  std::string root = "/var/lib/norvak/volumes";
  // The largest file GET "/volume-file-content" answers: the whole file is held in memory and
  // sent as one JSON string.
  int64_t maxFileBytes = 16 << 20;
};

// A request's volume and path: the path beneath the volume's "_data" folder, cleaned ("" is
// "_data" itself), or the path rules' error.
struct Target {
  std::string volume;
  std::string rel;
};
base::Result<Target> volumePath(std::string_view volume, std::string_view path);

// Go's FileMode.String of a stat mode: "-rw-r--r--", "drwxr-xr-x", "Lrwxrwxrwx".
std::string ModeString(uint32_t st_mode);

// Serves the routes on listener until ctx ends.
base::Error Run(const base::Context& ctx, netconn::SocketListener& listener, Options opts = {});
// The server Run serves, for an owner that serves it from the event loop.
base::Result<std::unique_ptr<ipc::Server>> NewServer(Options opts = {});

}  // namespace norvak::osmason::common::volumecontents

NORVAK_JSON_EXTERN(norvak::osmason::common::volumecontents::VolumeContents);
NORVAK_JSON_EXTERN(norvak::osmason::common::volumecontents::VolumeFileContent);
NORVAK_JSON_EXTERN(norvak::osmason::common::volumecontents::editVolumeFileReq);
NORVAK_JSON_EXTERN(norvak::osmason::common::volumecontents::Metrics);
