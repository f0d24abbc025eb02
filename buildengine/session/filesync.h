// The session's file services: FileSync, through which the engine pulls a local folder the
// session offers, and FileSend, through which it pushes an export back, as a tree into an
// output folder or as bytes into a writer the caller gives. The trees travel as dirsync's
// packets (buildengine/session/dirsync), which these services hand to its sender and receiver.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "base/result.h"
#include "buildengine/session/dirsync/dirsync.h"
#include "buildengine/session/session.h"
#include "sync/pkg/stream/io.h"

namespace norvak::buildengine::session {

inline constexpr const char* kKeyExporterID = "craftmill-attachable-exporter-id";
inline constexpr const char* kKeyExporterMetaPrefix = "exporter-md-";

// A request this session cannot serve (an unknown folder, a protocol it does not speak).
class InvalidSessionError : public base::ErrorImpl {
 public:
  explicit InvalidSessionError(base::Error err) : err_(std::move(err)) {}
  std::string Message() const override { return err_.Message(); }
  base::Error Unwrap() const override { return err_; }

 private:
  base::Error err_;
};

class DirSource {
 public:
  virtual ~DirSource() = default;
  virtual std::optional<dirsync::FS> LookupDir(const std::string& name) const = 0;
};

class StaticDirSource final : public DirSource {
 public:
  explicit StaticDirSource(std::map<std::string, dirsync::FS> dirs) : dirs_(std::move(dirs)) {}
  std::optional<dirsync::FS> LookupDir(const std::string& name) const override;
  bool empty() const { return dirs_.empty(); }

 private:
  std::map<std::string, dirsync::FS> dirs_;
};

// The header values as FileSync reads them: those of a name whose "-encoded" twin says so are
// URL-query-unescaped.
using Metadata = std::map<std::string, std::vector<std::string>>;
Metadata decodeOpts(const Metadata& md);

class fsSyncProvider final : public Attachable {
 public:
  explicit fsSyncProvider(std::shared_ptr<const DirSource> dirs);
  ~fsSyncProvider() override;
  void Register(Server& server) override;
  // The next transfer reports its progress to p and, when done is given, puts its failure (if
  // any) on done and closes it.
  void SetNextProgressCallback(dirsync::ProgressFunc p, std::shared_ptr<base::Channel<base::Error>> done);

  // One FileSync call: method is "diffcopy" or "tarstream".
  base::Error handle(const base::Context& ctx, const std::string& method, const Metadata& md, dirsync::Stream& s);

 private:
  class service;
  std::shared_ptr<const DirSource> dirs_;
  std::mutex mu_;
  dirsync::ProgressFunc p_;
  std::shared_ptr<base::Channel<base::Error>> doneCh_;
  std::unique_ptr<service> service_;
};

std::shared_ptr<fsSyncProvider> NewFSSyncProvider(std::shared_ptr<const DirSource> dirs);

// Given the exporter's metadata, the writer of a single-file export, or nullptr when the
// target exists already.
using FileOutputFunc =
    std::function<base::Result<std::unique_ptr<sync::stream::WriteCloser>>(const std::map<std::string, std::string>&)>;

struct fsSyncTarget {
  int64_t id = 0;
  std::string outdir;
  FileOutputFunc f;
};

fsSyncTarget WithFSSync(int64_t id, FileOutputFunc f);
fsSyncTarget WithFSSyncDir(int64_t id, std::string outdir);

// One FileSend bytes message as FileSend's handler reads it: data moves into msg, which keeps
// its storage between calls; ErrEOF at the end of the stream.
class BytesStream {
 public:
  virtual ~BytesStream() = default;
  virtual base::Error Recv(std::string& data) = 0;
};

class fsSyncAttachable final : public Attachable {
 public:
  explicit fsSyncAttachable(const std::vector<fsSyncTarget>& targets);
  ~fsSyncAttachable() override;
  void Register(Server& server) override;

  // One FileSend call; packets is the stream read as dirsync's packets, bytes the same stream
  // read as bytes messages (only one of them is used).
  base::Error handle(const base::Context& ctx, const Metadata& md, dirsync::Stream& packets, BytesStream& bytes);

 private:
  class service;
  std::map<int64_t, FileOutputFunc> fs_;
  std::map<int64_t, std::string> outdirs_;
  std::unique_ptr<service> service_;
};

std::shared_ptr<fsSyncAttachable> NewFSSyncTarget(const std::vector<fsSyncTarget>& targets);

// Receives a tree from s into outdir, made first if missing, in merge mode, every entry owned
// by this process.
base::Error syncTargetDiffCopy(const base::Context& ctx, dirsync::Stream& s, const std::string& outdir);

// The receiving half of a pull from a peer's FileSync.
base::Error recvDiffCopy(const base::Context& ctx, dirsync::Stream& s, const std::string& dest,
                         const dirsync::ProgressFunc& progress, const dirsync::FilterFunc& filter);

}  // namespace norvak::buildengine::session
