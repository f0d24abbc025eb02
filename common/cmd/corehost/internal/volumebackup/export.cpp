/*
 * Moves a volume's content out to a file, an image, a registry or a cloud URL, and back in from an
 * archive, an image or a registry. An entry point takes the volume's lock first, then works inside
 * withStopped, whose callback returns an Outcome: the error, and whether the volume is still as it
 * was. Exports run between startExport and finish, so a failure also clears the progress entry and
 * reaches the export log; imports hold a progressEntry and write no log entry. File and cloud
 * exports share one tar command, image and registry exports share one copy command, and the
 * imports all end in importCleaned.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/task.h"
#include "base/url.h"
#include "common/cmd/corehost/internal/volumebackup/importarchive.h"
#include "common/cmd/corehost/internal/volumebackup/log.h"
#include "common/cmd/corehost/internal/volumebackup/manager_internal.h"
#include "common/pkg/norvak/norvak.h"
#include "common/pkg/paths/paths.h"
#include "platform/env.h"
#include "platform/filepath.h"
#include "platform/winfs/winfs.h"
#include "volume_helpers.h"

namespace norvak::corehost::volumebackup {

namespace it = engineclient::api::types::image;

namespace {

// An operation's progress entry, from its start to every way out.
struct progressEntry {
  // Held by reference, so the cache must outlive the entry.
  ProgressCache& cache;
  VolumeName volume;
  progressEntry(ProgressCache& c, VolumeName v, const std::string& action) : cache(c), volume(std::move(v)) {
    // Here volume is the member: the parameter v has already been moved from.
    setCache(volume, action, cache);
  }
  // Callers declare the entry after the volume's lock, so it is destroyed first and the progress
  // is cleared while the lock is still held.
  ~progressEntry() { cleanCache(volume, cache); }
};

// A stamp as a name may hold it: ":" is no character of an NTFS name and "+" none of a tag.
std::string nameSafe(std::string stamp) {
  // For example 10:20:30+02:00 becomes 10-20-30-02-00.
  for (char& c : stamp)
    if (c == ':' || c == '+') c = '-';
  return stamp;
}

// The URL as it may be shown: its query carries the upload's authorisation.
std::string withoutQuery(const std::string& url) { return url.substr(0, url.find_first_of("?#")); }

}  // namespace

// Local time with its offset from UTC, to the second; the log stores this form, while names take
// it through nameSafe.
std::string rfc3339Now() {
  const time_t now = ::time(nullptr);
  struct tm local;
  ::localtime_r(&now, &local);
  char buf[64];
  ::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  // Seconds east of UTC, so places west of it give a negative number.
  const long off = local.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  // The sign is printed apart, so hours and minutes are worked out from the absolute value: -12600
  // gives 12600, which is 3 hours and 1800 seconds, printed as -03:30.
  const long a = off < 0 ? -off : off;
  return base::Sprintf("%s%c%02d:%02d", buf, off < 0 ? '-' : '+', static_cast<int>(a / 3600),
                       static_cast<int>(a % 3600 / 60));
}

// Puts the stamp before the extensions, so that getCompressionCommand still finds the type at the
// end: backup.tar.gz becomes backup-STAMP.tar.gz.
std::string appendTimestampToFileName(const std::string& name, const std::string& stamp) {
  // The shortest stem, then at most two extensions.
  std::string stem = name, exts;
  // With backup.tar.gz the first pass takes .gz and leaves backup.tar, the second takes .tar and
  // leaves backup.
  for (int i = 0; i < 2; i++) {
    const size_t dot = stem.rfind('.');
    // A name without a dot, or one ending in a dot, has no extension to take; the stamp then goes
    // at the end of what is left.
    if (dot == std::string::npos || dot + 1 == stem.size() || (dot == 0 && stem.size() == 1)) break;
    // Put in front of what was taken before, since the extensions come off from right to left.
    exts = stem.substr(dot) + exts;
    stem = stem.substr(0, dot);
  }
  return stem + "-" + nameSafe(stamp) + exts;
}

// Replaces the tag or digest of a reference with the stamp: localhost:5000/app:v1 becomes
// localhost:5000/app:STAMP.
std::string tagImageWithTimestamp(const std::string& ref, const std::string& stamp) {
  // The repository alone: a digest goes, and a tag is the text after the last "/" and its ":"
  // (a registry's port stays).
  std::string repo = ref.substr(0, ref.find('@'));
  const size_t slash = repo.rfind('/');
  // The search starts at the last "/", so the colon of localhost:5000 lies before it and is passed
  // over; a plain app:v1 has no "/" and is searched from its start.
  const size_t colon = repo.find(':', slash == std::string::npos ? 0 : slash);
  if (colon != std::string::npos) repo = repo.substr(0, colon);
  return repo + ":" + nameSafe(stamp);
}

// Picks tar's compressor by the last extension alone, so x.tar.gz and x.gz are treated alike. An
// empty string is a success and means no compression; an unknown or missing extension is an error.
// The match is case-sensitive: .TAR is refused.
base::Result<std::string> getCompressionCommand(const std::string& fileName) {
  // Without the folders, so a dot in a folder's name is not taken for the start of an extension.
  const std::string base = platform::Base(fileName);
  const size_t dot = base.rfind('.');
  const std::string ext = dot == std::string::npos ? "" : base.substr(dot);
  Log().Infof("fileExt: %s", ext);
  if (ext == ".tar") return std::string();
  if (ext == ".gz" || ext == ".tgz") return std::string("pigz -6 -k");
  if (ext == ".bz2") return std::string("bzip2");
  if (ext == ".zst") return std::string("zstdmt");
  return base::Errorf("unsupported extension %q. Supported extensions are: %s", ext,
                      base::Join({".tar", ".tgz", ".zst", ".tar.gz", ".tar.bz2"}, ", "));
}

// Builds the command that runs inside the archive helper. Its two paths are fixed by the binds of
// ExportToFile and ExportToCloud: /volstow is the target folder and /volstow-volume the volume, so
// a change here must be made there too.
base::Result<std::vector<std::string>> getExportToFileCommand(const std::string& fileName) {
  auto program = getCompressionCommand(fileName);
  if (!program.ok()) return program.error();
  std::vector<std::string> cmd = {"tar"};
  // The compressor and its flags stay one argument, as they are the value of tar's option; split
  // up, tar would read the flags as its own.
  if (!program->empty()) cmd.insert(cmd.end(), {"--use-compress-program", *program});
  // Changing into the volume and packing "." stores names relative to its root and takes hidden
  // files along.
  cmd.insert(cmd.end(), {"-cvf", "/volstow/" + platform::Base(fileName), "-C", "/volstow-volume", "."});
  return cmd;
}

// Gives the size of the one image the reference matches. No match, or more than one, gives 0 and
// no error, so an export does not fail for want of a size.
base::Result<int64_t> imageSize(const base::Context& ctx, engineclient::client::Client& cli, const std::string& ref) {
  it::ListOptions opts;
  opts.Filters.Add("reference", ref);
  opts.SharedSize = true;
  auto listed = cli.ImageList(ctx, opts);
  if (!listed.ok()) return base::Wrap(listed.error(), "checking image size");
  if (listed->size() != 1) return int64_t{0};
  return listed->front().Size;
}

// Marks the volume as busy and begins its log entry. Each call needs a later finish with the same
// thunk, or the progress entry stays and the export is not logged.
manager::exportThunk manager::startExport(const ExportType& type, const VolumeName& volume) {
  setCache(volume, "export-to-" + type, *progressCache);
  exportThunk t;
  t.volumeName = volume;
  t.logEntry.Target = type == "cloud" || type == "registry" ? "Cloud" : "Local";
  // The callers build the timestamped name from this same value, so the name and the log entry
  // carry the same moment.
  t.logEntry.Rfc3339Timestamp = rfc3339Now();
  return t;
}

// Ends what startExport began, for success and failure alike. Size, title and location hold
// whatever the export had filled in by then.
void manager::finish(exportThunk& t, const base::Error& err) {
  cleanCache(t.volumeName, *progressCache);
  ExportLogEntry& e = t.logEntry;
  e.Result = err ? "error" : "success";
  // On failure the message takes the place of the folder, image ID or URL, so readers of the log
  // must look at Result before using Location.
  if (err) e.Location = err.Message();
  exportLogManager->AddEntry(t.volumeName, e.Location, e.Result, e.Rfc3339Timestamp, e.Size, e.Target, e.Title);
}

namespace {

// The folder is the user's host path: a Windows path is read through the host's file API.
base::Result<int64_t> hostFileSize(const std::string& folder, const std::string& name) {
  namespace winfs = platform::winfs;
  if (platform::WindowsIsAbs(folder)) {
    const std::string file = platform::WindowsJoin({folder, name});
    // OPEN_EXISTING makes a missing file an error instead of creating an empty one.
    auto h = winfs::CreateFile(file, winfs::GENERIC_READ, winfs::OPEN_EXISTING, 0);
    if (!h.ok()) return base::Wrap(h.error(), "stat " + file);
    auto size = winfs::GetFileSizeEx(**h);
    if (!size.ok()) return base::Wrap(size.error(), "stat " + file);
    return static_cast<int64_t>(*size);
  }
  struct stat st;
  const std::string file = platform::Join(folder, name);
  if (::stat(file.c_str(), &st) != 0) return base::PathErrno("stat", file, errno);
  return static_cast<int64_t>(st.st_size);
}

}  // namespace

// Has the archive helper write the archive straight into the user's folder. The lock is held until
// after finish, so the log entry is written before the next holder can begin.
base::Error manager::ExportToFile(const base::Context& ctx, const VolumeName& volume, const std::string& folder,
                                  const std::string& fileName, bool keepName) {
  auto held = locks->Lock({volume});
  exportThunk t = startExport("file", volume);
  const std::string name = keepName ? fileName : appendTimestampToFileName(fileName, t.logEntry.Rfc3339Timestamp);
  t.logEntry.Title = name;
  t.logEntry.Location = folder;
  // Wrapped in a lambda so that the early return of the name check also passes through finish.
  base::Error err = [&]() -> base::Error {
    // Checked before withStopped, so a refused name does not stop any container.
    if (name.find('\\') != std::string::npos)
      return base::Errorf("filename %q cannot contain filepath separator %c", name, '\\');
    Log().Infof("volumeName: %s", volume);
    Log().Infof("path: %s", folder);
    Log().Infof("fileName: %s", name);
    return withStopped(ctx, volume, "Volume Export: Stop running containers",
                       "Volume Export to File: Restart containers", [&](engineclient::client::Client& cli) -> Outcome {
                         auto cmd = getExportToFileCommand(name);
                         // True stands for an unchanged volume; the exports return it on failure
                         // too, because they read the volume and do not write to it.
                         if (!cmd.ok()) return {cmd.error(), true};
                         Log().Infof("cmd: %v", base::Join(*cmd, " "));
                         const std::vector<std::string> binds = {volume + ":/volstow-volume", folder + ":/volstow"};
                         Log().Infof("binds: %+v", base::Join(binds, " "));
                         auto ran = exec("export", ctx, cli, options.ArchiveHelperImage, binds, *cmd, "");
                         if (!ran.ok()) return {base::Wrap(ran.error(), "Volume Export: Export to file"), true};
                         // Asked of the host after the helper is done, so an archive that did not
                         // arrive in the folder turns into an error here.
                         auto size = hostFileSize(folder, name);
                         if (!size.ok()) return {base::Wrap(size.error(), "checking backup size"), true};
                         // The thunk is captured by reference; what is set here is what finish
                         // logs.
                         t.logEntry.Size = *size;
                         return {{}, true};
                       });
  }();
  finish(t, err);
  return err;
}

// Stores the volume as an image: a helper copies the files into /volume-data, the folder
// importFromImage later reads. The given name, or its timestamped form, becomes the log title.
base::Error manager::ExportToImage(const base::Context& ctx, const VolumeName& volume, const std::string& ref,
                                   bool keepName) {
  auto held = locks->Lock({volume});
  exportThunk t = startExport("image", volume);
  const std::string name = keepName ? ref : tagImageWithTimestamp(ref, t.logEntry.Rfc3339Timestamp);
  t.logEntry.Title = name;
  base::Error err = withStopped(
      ctx, volume, "Volume Export to Image: Stop running containers", "Volume Export to Image: Start containers by name",
      [&](engineclient::client::Client& cli) -> Outcome {
        // What lies in a mounted volume does not become part of an image, so the files must be
        // copied out of the mount into the container's own file system. The "/." at the end of the
        // source takes hidden files along, and -p keeps modes, owners and times.
        auto id = exec("export", ctx, cli, options.CopyHelperImage, {volume + ":/mount-volume"},
                       {"/bin/sh", "-c", "cp -Rp -v /mount-volume/. /volume-data/;"}, name);
        if (!id.ok()) return {base::Wrap(id.error(), "Volume Export: Export to image"), true};
        // The log's location for an image export is the ID that exec returned, while its title is
        // the readable name.
        t.logEntry.Location = *id;
        auto size = imageSize(ctx, cli, name);
        if (!size.ok()) return {size.error(), true};
        t.logEntry.Size = *size;
        return {{}, true};
      });
  finish(t, err);
  return err;
}

namespace {

// A JSON line of the push stream that reports an error.
struct PushErrorLine {
  struct Detail {
    std::string Message;
  } ErrorDetail;
  std::string Error;
};
// The members begin with a capital letter; the tags tie them to the lower-case keys of the stream.
BOOST_DESCRIBE_STRUCT(PushErrorLine::Detail, (), (Message))
NORVAK_TAGS(PushErrorLine::Detail, {"Message", R"(json:"message")"})
BOOST_DESCRIBE_STRUCT(PushErrorLine, (), (ErrorDetail, Error))
NORVAK_TAGS(PushErrorLine, {"ErrorDetail", R"(json:"errorDetail")"}, {"Error", R"(json:"error")"})

}  // namespace

// Finds a push's failure in its output: the engine can accept the request and report the failure
// later as a line of the body. The first error line found is returned; without one the push counts
// as done.
base::Error PushStreamError(std::string_view stream) {
  for (const auto& line : base::Split(stream, "\n")) {
    if (line.empty()) continue;
    Log().Info(line);
    // A cheap test that spares progress lines the JSON parser.
    if (!base::Contains(line, "error")) continue;
    PushErrorLine parsed;
    // Unmarshal returns an error, so a true value means the line is not the expected JSON; it is
    // skipped and does not fail the push.
    if (base::json::Unmarshal(line, parsed)) continue;
    return base::Error::New(parsed.Error);
  }
  return {};
}

// Makes the same image as ExportToImage, then pushes it. Size and ID are recorded before the push,
// so a failed push still logs the size, while its message replaces the ID.
base::Error manager::ExportToRegistry(const base::Context& ctx, const VolumeName& volume,
                                      const engineclient::reference::Reference& ref, bool keepName) {
  auto held = locks->Lock({volume});
  exportThunk t = startExport("registry", volume);
  const std::string name = keepName ? ref.String() : tagImageWithTimestamp(ref.String(), t.logEntry.Rfc3339Timestamp);
  t.logEntry.Title = name;
  Log().Infof("volumeName: %s", volume);
  Log().Infof("reference: %s", name);
  base::Error err = withStopped(
      ctx, volume, "Volume Export to Registry: Stop running containers attached to volume",
      "Volume Export to Registry: Start containers by name", [&](engineclient::client::Client& cli) -> Outcome {
        auto id = exec("export", ctx, cli, options.CopyHelperImage, {volume + ":/mount-volume"},
                       {"/bin/sh", "-c", "cp -Rp -v /mount-volume/. /volume-data/;"}, name);
        if (!id.ok()) return {base::Wrap(id.error(), "Volume Export: Export to registry"), true};
        t.logEntry.Location = *id;
        auto size = imageSize(ctx, cli, name);
        if (!size.ok()) return {size.error(), true};
        t.logEntry.Size = *size;
        // Credentials are looked up with the reference as given; the timestamp changes just the
        // tag, not the registry.
        auto creds = makeRegistryAuth(ctx, ref, *regMgr);
        if (!creds.ok()) return {base::Wrap(creds.error(), "getting registry auth"), true};
        it::PushOptions push;
        push.RegistryAuth = *creds;
        auto body = cli.ImagePush(ctx, name, push);
        if (!body.ok()) {
          // A failed name lookup is most likely a missing connection, so the user gets advice in
          // place of the engine's text.
          if (base::Contains(body.error().Message(), "no such host"))
            return {base::Error::New("Unable to export data into registry. Check your internet connection and try again."),
                    true};
          return {base::Wrap(body.error(), "Volume Export to Registry: Image push"), true};
        }
        // The push goes on while its output streams, so it must be read to the end before the
        // result is known.
        auto all = httpclient::ReadAll(**body);
        // By now the output has been read or has failed, so trouble in closing is logged and does
        // not change the result.
        if (auto e = (*body)->Close()) Log().Errorf("Issue closing push image response: %s", e);
        if (!all.ok()) return {base::Wrap(all.error(), "Error reading push response"), true};
        return {PushStreamError(*all), true};
      });
  finish(t, err);
  return err;
}

base::Result<std::shared_ptr<FileBody>> OpenFileBody(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from being inherited by programs this process starts.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::PathErrno("open", path, errno);
  return std::make_shared<FileBody>(fd);
}

// Sends the archive with one PUT. The URL's query is a credential, so errors that may quote the
// URL are cut or rewritten before they are returned.
base::Error UploadToCloud(const base::Context& ctx, const Options& options, const std::string& url,
                          const CloudType& type, const std::string& path) {
  // The archive streams from its file: it may be larger than memory.
  auto body = OpenFileBody(path);
  if (!body.ok()) return base::Wrap(body.error(), "reading file content");
  const int fd = (*body)->fd;
  struct stat st;
  // Measured on the open descriptor and not by path, so the length belongs to the very file that
  // is sent. It is set as the content length because a stream does not tell its own size.
  if (::fstat(fd, &st) != 0) return base::Wrap(base::PathErrno("stat", path, errno), "reading file content");
  auto req = httpclient::NewRequestWithContext(ctx, "PUT", url, *body);
  // Cuts the whole message at its first "?" or "#", so text after the URL is lost along with the
  // query.
  if (!req.ok()) return base::Wrap(base::Error::New(withoutQuery(req.error().Message())), "creating request");
  (*req)->ContentLength = st.st_size;
  if (type == "aws") (*req)->Header.Set("Content-Type", "application/tar");
  // Azure's blob upload requires this header to know which kind of blob to create.
  if (type == "azure") (*req)->Header.Set("x-ms-blob-type", "BlockBlob");
  auto resp = options.Do(*req);
  if (!resp.ok()) {
    // The client's error names the URL, query and all.
    std::string text = base::ReplaceAll(resp.error().Message(), url, withoutQuery(url));
    return base::Wrap(base::Error::New(text), "executing request");
  }
  // Closes the response at each of the returns below, also when its body was not read.
  struct closeBody {
    httpclient::Body b;
    ~closeBody() { b->Close().IgnoreError(); /* the answer was read or is not needed */ }
  } closing{(*resp)->Body};
  // Other codes count as failure, even others of the 2xx range.
  if ((*resp)->StatusCode == 200 || (*resp)->StatusCode == 201) return {};
  // The service's own explanation goes to the log; the caller gets the code and its standard text,
  // such as "uploading file: 403 Forbidden".
  auto text = httpclient::ReadAll(*(*resp)->Body);
  if (!text.ok()) return base::Wrap(text.error(), "reading response body");
  Log().Infof("Cloud response body: %s", *text);
  Log().Infof("Status code: %d", (*resp)->StatusCode);
  return base::Errorf("uploading file: %d %s", (*resp)->StatusCode, httpclient::StatusText((*resp)->StatusCode));
}

// Packs the volume into a temporary archive, uploads it and deletes it. The log keeps the URL
// without its query.
base::Error manager::ExportToCloud(const base::Context& ctx, const VolumeName& volume, const CloudType& type,
                                   const std::string& url) {
  auto held = locks->Lock({volume});
  exportThunk t = startExport("cloud", volume);
  t.logEntry.Title = type;
  t.logEntry.Location = withoutQuery(url);
  base::Error err = withStopped(
      ctx, volume, "Volume Export to Cloud: Stop running containers", "Volume Export to Cloud: Start containers by name",
      [&](engineclient::client::Client& cli) -> Outcome {
        // A folder of this export's own: two cloud exports never share an archive.
        std::string tmpl = platform::Join(options.TempDir, "volume-cloud-export-XXXXXX");
        // mkdtemp replaces the X's in place, so tmpl holds the real path just after this call. The
        // folder is open to this process's user alone.
        if (!::mkdtemp(tmpl.data())) return {base::PathErrno("mkdtemp", tmpl, errno), true};
        const std::string dir = tmpl;
        const std::string archive = dir + "/backup.tar.zst";
        // Set up before the helper runs, so a half-written archive goes too when packing or
        // uploading fails.
        struct removeDir {
          std::string dir, archive;
          ~removeDir() {
            std::error_code ec;
            // Also the normal case after a successful export, which has already deleted the
            // archive itself.
            if (!std::filesystem::exists(archive, ec)) Log().Infof("temp file doesnt exist to clean up: %s", archive);
            // The form with an error code does not throw for a file system error; an exception
            // leaving a destructor would end the process.
            std::filesystem::remove_all(dir, ec);
            if (ec) Log().Errorf("couldn't delete temp file: %s", ec.message());
          }
        } cleaning{dir, archive};
        // The name must match the last part of archive; its .zst selects zstdmt.
        auto cmd = getExportToFileCommand("backup.tar.zst");
        if (!cmd.ok()) return {cmd.error(), true};
        Log().Infof("cmd: %v", base::Join(*cmd, " "));
        const std::vector<std::string> binds = {volume + ":/volstow-volume", dir + ":/volstow"};
        Log().Infof("binds: %+v", base::Join(binds, " "));
        auto ran = exec("export", ctx, cli, options.ArchiveHelperImage, binds, *cmd, "");
        if (!ran.ok()) return {base::Wrap(ran.error(), "Volume Export to Cloud: Create file"), true};
        struct stat st;
        if (::stat(archive.c_str(), &st) != 0)
          return {base::Wrap(base::PathErrno("stat", archive, errno), "checking backup size"), true};
        t.logEntry.Size = st.st_size;
        if (auto e = UploadToCloud(ctx, options, url, type, archive)) {
          Log().Errorf("Volume Export to Cloud: Upload to cloud: %v", e);
          return {base::Wrap(e, "Volume Export to Cloud: Upload to cloud"), true};
        }
        // Deleted here as well as in the destructor because a destructor cannot return an error:
        // an archive that cannot be deleted makes the export fail, though the upload is done.
        if (::unlink(archive.c_str()) != 0) {
          base::Error e = base::PathErrno("remove", archive, errno);
          Log().Errorf("Volume Export to Cloud: Remove temp backup file: %v", e);
          return {base::Wrap(e, "Volume Export to Cloud: Remove temp backup file"), true};
        }
        return {{}, true};
      });
  finish(t, err);
  return err;
}

// A task cleans the archive and writes the result into one end of a socket pair, while the engine
// copies the other end into the helper. Neither waits for the whole archive to be in memory. The
// helper's script then empties the volume and fills it from /tmp/volume-data.
manager::Outcome manager::importCleaned(const base::Context& ctx, engineclient::client::Client& cli,
                                        const VolumeName& volume, const std::string& archive) {
  // What of the archive may land in the volume streams into the helper's /tmp as it is written:
  // the archive is read whole first, and the helper starts only once all of it is there, so a
  // damaged one leaves the volume as it was.
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return {base::Errno(errno), true};
  // The reading end belongs to content, the writing end to the task, which closes it to mark the
  // end of the stream; without that the copy would wait for more.
  auto content = std::make_shared<FileBody>(ends[0]);
  // Written by the task, so it may be read after Join and not before.
  base::Result<std::vector<std::string>> left = std::vector<std::string>{};
  base::Task cleaning("volume-import", [&, out = ends[1]] {
    left = CleanImportArchive(archive, out, "volume-data");
    ::close(out);
  });
  // Turns true once the helper holds the whole archive. From then on the script may have emptied
  // the volume, so a failure no longer counts as unchanged.
  bool copied = false;
  Log().Infof("Loading image %s into volume %s...", options.ArchiveHelperImage, volume);
  // The three patterns cover names such as "..a", ".a" and "a" while leaving out "." and "..". The
  // && keeps the unpacking from starting when the emptying failed, and pipefail makes a failure of
  // the first tar count, where the shell would otherwise report just the second.
  const std::string script =
      "set -o pipefail; rm -rf /volstow-volume/..?* /volstow-volume/.[!.]* /volstow-volume/* && "
      "tar -C /tmp/volume-data -cf - . | tar -C /volstow-volume -xvf -";
  Log().Infof("fullCmd: %s", script);
  // Nothing it unpacks may become a device or a set-ID program, even if the archive's reading
  // missed it.
  auto ran = exec(
      "import", ctx, cli, options.ArchiveHelperImage, {volume + ":/volstow-volume"}, {"/bin/bash", "-c", script}, "",
      [&](const std::string& helper) -> base::Error {
        // Returns once the task has closed its end or the copy has failed. In the latter case the
        // task may still be blocked on a full socket; closing the reading end before Join makes
        // its write fail, so Join can return.
        base::Error err = cli.CopyToContainer(ctx, helper, "/tmp", content, {});
        content->Close().IgnoreError();  // read to its end, or the copy failed
        cleaning.Join();
        // Looked at before the copy's own error, since a damaged archive cuts the stream short and
        // is the more useful cause to report.
        if (!left.ok()) return base::Wrap(left.error(), "Volume Import: Read archive");
        if (err) return err;
        // Entries the cleaning left out are warnings; the import goes on without them.
        for (const auto& line : *left) Log().Warnf("Volume Import: not imported: %s", line);
        copied = true;
        return {};
      },
      {"MKNOD", "FSETID"});
  // A helper that never read the archive lets its writing end.
  content->Close().IgnoreError();
  // Needed when exec failed before it reached the callback: the task uses this function's locals
  // by reference and must have ended before they go.
  cleaning.Join();
  return {ran.ok() ? base::Error{} : ran.error(), !copied};
}

// The archive is cleaned and copied while withStopped's callback runs, and the callback's
// unchanged flag comes straight from importCleaned.
base::Error manager::ImportVolumeFromFile(const base::Context& ctx, const VolumeName& volume,
                                          const std::string& archive) {
  auto held = locks->Lock({volume});
  progressEntry progress(*progressCache, volume, "import-from-file");
  return withStopped(ctx, volume, "Volume Import: Stop running containers", "Volume Import: Restart containers",
                     [&](engineclient::client::Client& cli) { return importCleaned(ctx, cli, volume, archive); });
}

// The image's programs never run: its /volume-data/ is read from a container created and never
// started, and the pinned helper writes it into the volume.
base::Error manager::importFromImage(const base::Context& ctx, engineclient::client::Client& cli,
                                     const VolumeName& volume, const std::string& ref, bool& unchanged) {
  Log().Infof("Loading image %s into volume %s...", ref, volume);
  namespace ct = engineclient::api::types::container;
  ct::Config config;
  config.Image = ref;
  // Never started: the command only lets an image without one be created.
  const std::vector<std::string> never = {"/never-started"};
  config.Cmd = engineclient::api::types::strslice::StrSlice(never.begin(), never.end());
  // Marks the container as one of this code's helpers, although it comes from the user's image.
  config.Labels = std::map<std::string, std::string>{{std::string(kHelperLabel), "true"}};
  ct::HostConfig host;
  // Tried before any pull, so an image the engine already has needs neither network nor
  // credentials.
  auto source = cli.ContainerCreate(ctx, &config, &host, nullptr, nullptr, "");
  if (!source.ok() && engineclient::errdefs::IsNotFound(source.error())) {
    auto parsed = ParseFullyQualified(ref);
    if (!parsed.ok()) return parsed.error();
    auto creds = makeRegistryAuth(ctx, *parsed, *regMgr);
    if (!creds.ok()) return base::Wrap(creds.error(), "getting credentials for registry");
    it::PullOptions pull;
    pull.RegistryAuth = *creds;
    // Asks for one fixed platform; since nothing of the image is run, it need not match the host.
    pull.Platform = "linux/amd64";
    auto body = cli.ImagePull(ctx, ref, pull);
    if (!body.ok()) return body.error();
    // The pull is carried on by reading its output, so the second ContainerCreate must wait for
    // the end of the stream.
    auto all = httpclient::ReadAll(**body);
    (*body)->Close().IgnoreError();  // read to its end
    if (!all.ok()) return all.error();
    source = cli.ContainerCreate(ctx, &config, &host, nullptr, nullptr, "");
  }
  if (!source.ok()) return source.error();
  // Removes the container at each return from here on. The background context lets the removal go
  // ahead even when the import's own context has been cancelled.
  struct removeSource {
    engineclient::client::Client& cli;
    std::string id;
    ~removeSource() {
      ct::RemoveOptions rm;
      rm.Force = true;
      if (auto e = cli.ContainerRemove(base::Context::Background(), id, rm))
        Log().Errorf("removing temporary import container: %s", e);
    }
  } removing{cli, source->ID};
  // The created container's file system, read through the engine; only its /volume-data/ is
  // used, and it lands in the volume as an archive's files do, judged the same way.
  auto content = cli.ContainerExport(ctx, source->ID);
  if (!content.ok()) return content.error();
  std::string archive = platform::Join(options.TempDir, "volume-image-import-XXXXXX");
  // mkstemp creates the file and writes its real name into archive. The descriptor is not needed,
  // since the extraction and the import both take a path.
  const int fd = ::mkstemp(archive.data());
  if (fd < 0) return base::PathErrno("mkstemp", archive, errno);
  ::close(fd);
  struct removeArchive {
    std::string path;
    ~removeArchive() { ::unlink(path.c_str()); }
  } cleaning{archive};
  // Turns the folder into an archive file first, so that importCleaned can take it just as it
  // takes a user's file.
  base::Error extracted = ExtractExportedFolder(**content, "volume-data", archive);
  (*content)->Close().IgnoreError();  // read to its end, or the reading failed
  if (extracted) return extracted;
  Outcome done = importCleaned(ctx, cli, volume, archive);
  // The sole place that sets the flag, so the returns above leave the caller's value; callers must
  // therefore start it as true.
  unchanged = done.unchanged;
  return done.err;
}

base::Error manager::ImportVolumeFromImage(const base::Context& ctx, const VolumeName& volume, const std::string& ref) {
  auto held = locks->Lock({volume});
  progressEntry progress(*progressCache, volume, "import-from-image");
  return withStopped(ctx, volume, "Volume Import: Stop running containers", "Volume Import: Restart containers",
                     [&](engineclient::client::Client& cli) -> Outcome {
                       // True until importCleaned says otherwise: creating, pulling and extracting
                       // do not touch the volume.
                       bool unchanged = true;
                       base::Error err = importFromImage(ctx, cli, volume, ref, unchanged);
                       return {err, unchanged};
                     });
}

// Pulls first, then imports as from a local image. The pull is made even when the engine has the
// reference, as importFromImage alone would settle for a local copy that may be older than the
// registry's.
base::Error manager::ImportVolumeFromRegistry(const base::Context& ctx, const VolumeName& volume,
                                              const engineclient::reference::Reference& ref) {
  auto held = locks->Lock({volume});
  progressEntry progress(*progressCache, volume, "import-from-registry");
  return withStopped(ctx, volume, "Volume Import: Stop running containers", "Volume Import: Restart containers",
                     [&](engineclient::client::Client& cli) -> Outcome {
                       auto creds = makeRegistryAuth(ctx, ref, *regMgr);
                       if (!creds.ok()) return {base::Wrap(creds.error(), "getting registry auth"), true};
                       Log().Infof("Pulling image %s...", ref.String());
                       it::PullOptions pull;
                       pull.RegistryAuth = *creds;
                       auto body = cli.ImagePull(ctx, ref.String(), pull);
                       if (!body.ok()) return {body.error(), true};
                       auto all = httpclient::ReadAll(**body);
                       (*body)->Close().IgnoreError();  // read to its end
                       if (!all.ok()) return {all.error(), true};
                       // The pull's output is logged after the fact, one line at a time, as it was
                       // read whole.
                       for (const auto& line : base::Split(*all, "\n"))
                         if (!line.empty()) Log().Info(line);
                       bool unchanged = true;
                       base::Error err = importFromImage(ctx, cli, volume, ref.String(), unchanged);
                       return {err, unchanged};
                     });
}

// The options for normal use: the current engine, the shipped helper images unless the environment
// names others, and the system's temporary folder.
Options DefaultOptions() {
  Options o;
  // A function and not a finished client, so the engine is chosen when a client is asked for.
  o.NewEngineClient = [] { return engineapi::NewClientWithCurrentEngine(); };
  auto setting = [](const char* name, std::string fallback) {
    std::string v = platform::Getenv(name);
    // A variable that is set but empty counts as unset.
    return v.empty() ? fallback : v;
  };
  o.CopyHelperImage = setting("NORVAK_VOLUME_COPY_HELPER", kShippedCopyHelper);
  o.ArchiveHelperImage = setting("NORVAK_VOLUME_ARCHIVE_HELPER", kShippedArchiveHelper);
  // Keyed by the shipped image names, so a helper named by a setting does not pick up a shipped
  // archive unless its name is the same.
  for (auto [image, file] : {std::pair{kShippedCopyHelper, kShippedCopyHelperArchive},
                             std::pair{kShippedArchiveHelper, kShippedArchiveHelperArchive}}) {
    // Without its archive a helper is pulled, as a setting's image is.
    auto archive = paths::InstallPaths().Dir("resources", file);
    if (archive.ok()) o.Shipped[image] = *archive;
  }
  std::error_code ec;
  // Given an error code, the call does not throw; on failure TempDir is left empty.
  o.TempDir = std::filesystem::temp_directory_path(ec).string();
  o.Do = [](const httpclient::RequestPtr& req) { return httpclient::Client{}.Do(req); };
  return o;
}

}  // namespace norvak::corehost::volumebackup
