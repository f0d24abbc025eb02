/*
 * Answers the HTTP routes that create, start, stop and destroy a virtual machine and move its data
 * folder, driving a shared Machine and noting requests in a shared Recorder. Handlers that take a
 * body bind it, record it and check its folders before they touch the machine or the disk. The
 * helpers above them work on the one disk file in a data folder. A malformed body or folder is
 * answered as a bad request, a failed operation as an internal error.
 */
#include "standins/wardhold/hyperv.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/format.h"
#include "base/json_any.h"
#include "common/pkg/ipc/session.h"
#include "common/pkg/paths/filepath.h"
#include "standins/wardhold/record.h"
#include "standins/wardhold/wire.h"

namespace norvak::wardhold {
namespace {


// A folder from a request: absolute and already clean, so no ".." can lead elsewhere.
base::Error checkFolder(std::string_view field, const std::string& dir) {
  // The empty test must come first, as dir[0] is read next. "/a/../b" cleans to "/b", differs from
  // what was sent and is refused.
  if (dir.empty() || dir[0] != '/' || paths::Clean(dir) != dir) {
    return base::Errorf("%s %q: want an absolute, clean folder", field, dir);
  }
  return {};
}

// Whether a folder holds its disk file; a link or anything but a plain file is refused.
base::Result<bool> diskIn(const std::string& dir) {
  std::string path = paths::Join(dir, kDiskFile);
  struct stat st;
  // lstat looks at a link itself, where stat would report its target and let it pass as a plain
  // file. Only ENOENT counts as "no disk"; any other failure, such as a denied folder, is returned
  // as an error.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return base::PathErrno("lstat", path, errno);
  }
  if (!S_ISREG(st.st_mode)) return base::Errorf("%s is not a plain file", path);
  return true;
}

// Copies src into a hidden file beside dst and renames it into place, so dst is whole or absent.
// With halfWay it stops after half the bytes and fails.
base::Error copyInto(const std::string& src, const std::string& dst, bool halfWay) {
  int in = ::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return base::PathErrno("open", src, errno);
  struct stat st;
  ::fstat(in, &st);
  // The partial file sits in dst's own folder because rename cannot cross file systems. For "/n/d"
  // it is "/n/.d.partial".
  std::string partial = paths::Join(paths::Dir(dst), "." + paths::Base(dst) + ".partial");
  // O_EXCL makes the open fail when a partial file already exists, so two copies never write into
  // the same one.
  int out = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777);
  if (out < 0) {
    // close may change errno, so it is saved first.
    int e = errno;
    ::close(in);
    return base::PathErrno("open", partial, e);
  }
  off_t limit = halfWay ? st.st_size / 2 : st.st_size;
  base::Error err;
  char buf[64 * 1024];
  // Copies in pieces of at most 64 KiB: 150000 bytes take reads of up to 65536, 65536 and 18928.
  // An empty file skips the loop and still gets renamed into place.
  for (off_t done = 0; done < limit && !err;) {
    size_t want = static_cast<size_t>(std::min<off_t>(limit - done, sizeof buf));
    ssize_t n = ::read(in, buf, want);
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 before the limit means the source is shorter than fstat reported, which must not
    // pass for a whole copy.
    if (n <= 0) {
      err = n < 0 ? base::PathErrno("read", src, errno) : base::ErrUnexpectedEOF;
      break;
    }
    // write may take fewer bytes than offered, so the rest is offered again. The break leaves only
    // this inner loop; the outer one ends because err is set.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        err = base::PathErrno("write", partial, errno);
        break;
      }
      off += w;
    }
    done += n;
  }
  if (!err && halfWay) err = base::Errorf("copying %s: stopped half-way (test option)", src);
  // The data is flushed before the rename, so that a crash cannot leave the final name on a file
  // whose bytes never reached the disk.
  if (!err && ::fsync(out) != 0) err = base::PathErrno("fsync", partial, errno);
  ::close(in);
  ::close(out);
  if (!err && ::rename(partial.c_str(), dst.c_str()) != 0) err = base::PathErrno("rename", partial, errno);
  // Every failure after the partial file was created ends up here, so none leaves it behind.
  if (err) ::unlink(partial.c_str());
  return err;
}

// Moves the disk file by rename where possible and by copy and delete otherwise. A folder without
// a disk is a success, so repeating a finished move does nothing.
base::Error moveDisk(const std::string& oldDir, const std::string& newDir, bool failHalfWay) {
  auto present = diskIn(oldDir);
  if (!present.ok()) return present.error();
  if (!*present) return {};
  std::string src = paths::Join(oldDir, kDiskFile);
  std::string dst = paths::Join(newDir, kDiskFile);
  struct stat st;
  // rename would silently replace an existing file, so a disk already in the new folder stops the
  // move here.
  if (::lstat(dst.c_str(), &st) == 0) return base::Errorf("%s already exists", dst);
  // The test option skips the rename, so the copy runs and fails even within one file system.
  if (!failHalfWay && ::rename(src.c_str(), dst.c_str()) == 0) return {};
  if (!failHalfWay && errno != EXDEV) return base::PathErrno("rename", src, errno);
  // Across file systems: the old disk goes only once the new one is whole.
  if (auto err = copyInto(src, dst, failHalfWay)) return err;
  if (::unlink(src.c_str()) != 0) return base::PathErrno("remove", src, errno);
  return {};
}

}  // namespace

void RegisterHyperVRoutes(ipc::Server& server, HyperVOptions options, std::shared_ptr<Recorder> recorder,
                          std::shared_ptr<Machine> machine) {
  const bool noMachine = options.noMachine;
  server.POST("/hyperv/create", [recorder, machine, noMachine](ipc::Session& s) -> base::Error {
    wire::CreateSettings req;
    if (auto err = s.Bind(req)) return s.BadRequest(err);
    // Recorded ahead of the folder check, so a request refused for its folder still shows up in
    // the record.
    recorder->Add("/hyperv/create", req);
    if (auto err = checkFolder("dataFolder", req.DataFolder)) return s.BadRequest(err);
    if (noMachine) return s.OK();
    if (auto err = machine->Create({req.DataFolder, req.Cpus, req.MemoryMiB, req.DiskSizeMiB})) {
      return s.InternalError(base::Wrap(err, "creating the VM"));
    }
    return s.OK();
  });
  server.POST("/hyperv/start", [recorder, machine, noMachine](ipc::Session& s) -> base::Error {
    recorder->Add("/hyperv/start");
    if (noMachine) return s.OK();
    if (auto err = machine->Start()) return s.InternalError(err);
    return s.OK();
  });
  server.POST("/hyperv/stop", [recorder, machine](ipc::Session& s) -> base::Error {
    recorder->Add("/hyperv/stop");
    if (auto err = machine->Stop()) return s.InternalError(err);
    return s.OK();
  });
  server.POST("/hyperv/destroy", [recorder, machine](ipc::Session& s) -> base::Error {
    wire::DestroySettings req;
    if (auto err = s.Bind(req)) return s.BadRequest(err);
    recorder->Add("/hyperv/destroy", req);
    if (auto err = checkFolder("dataFolder", req.DataFolder)) return s.BadRequest(err);
    // The machine is stopped before its disk goes, and if stopping fails the disk file stays.
    if (auto err = machine->Stop()) return s.InternalError(err);
    if (!req.KeepDisk) {
      auto present = diskIn(req.DataFolder);
      if (!present.ok()) return s.InternalError(present.error());
      std::string disk = paths::Join(req.DataFolder, kDiskFile);
      // A disk that is already absent is no error, so destroying twice does not fail on the
      // missing file.
      if (*present && ::unlink(disk.c_str()) != 0) return s.InternalError(base::PathErrno("remove", disk, errno));
    }
    return s.OK();
  });
  // Copied out of options, since the handler runs after this function has returned and its
  // parameters are gone.
  bool failHalfWay = options.failMoveHalfWay;
  server.POST("/hyperv/move-data-folder", [recorder, failHalfWay](ipc::Session& s) -> base::Error {
    wire::DiskMove req;
    if (auto err = s.Bind(req)) return s.BadRequest(err);
    recorder->Add("/hyperv/move-data-folder", req);
    if (auto err = checkFolder("OldDir", req.OldDir)) return s.BadRequest(err);
    if (auto err = checkFolder("NewDir", req.NewDir)) return s.BadRequest(err);
    if (auto err = moveDisk(req.OldDir, req.NewDir, failHalfWay)) {
      return s.InternalError(base::Wrap(err, "moving data folder"));
    }
    return s.OK();
  });
}

}  // namespace norvak::wardhold
