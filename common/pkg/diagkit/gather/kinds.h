// The generic gatherer kinds that nearly every gatherer list is made of: a command, a
// PowerShell script, a file, a JSON file redacted against a schema, a folder's files, a
// folder listing, an HTTP route, a tar stream of the VM's diagnostics, and an external
// program that says which files to collect.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "common/pkg/diagkit/gather/gather.h"
#include "common/pkg/httpclient/httpclient.h"

namespace norvak::diagkit::gather {

using namespace std::chrono_literals;

inline constexpr base::Duration kDefaultCommandTimeout = 15s;

// Runs a program (through this host's stand-ins for Windows tools) and stores its output.
class cmd : public Gatherer, public std::enable_shared_from_this<cmd> {
 public:
  cmd(std::string base, std::string program, std::vector<std::string> args)
      : Base(std::move(base)), Cmd(std::move(program)), Args(std::move(args)) {}

  std::shared_ptr<cmd> WithHook(std::function<std::string(std::string)> hook);
  std::shared_ptr<cmd> WithTimeout(base::Duration timeout);
  std::shared_ptr<cmd> WithRetries(int retries);

  void Gather(const base::Context& ctx, ArchiveWriter& w) override;
  std::string String() const override;

  std::string Base;
  std::string Cmd;
  std::vector<std::string> Args;
  base::Duration Timeout{0};
  int Retries = 0;
  // The output of the run that counted, for the list that built the gatherer.
  std::string stdout_;
  std::function<std::string(std::string)> hook;
};
std::shared_ptr<cmd> Cmd(std::string base, std::string program, std::vector<std::string> args = {});

// A PowerShell script run as a command.
class script : public Gatherer, public std::enable_shared_from_this<script> {
 public:
  script(std::string base, std::string text) : Base(std::move(base)), Script(std::move(text)) {}
  std::shared_ptr<script> WithTimeout(base::Duration timeout);
  void Gather(const base::Context& ctx, ArchiveWriter& w) override;
  std::string String() const override;

  std::string Base;
  std::string Script;
  base::Duration Timeout{0};
  std::string stdout_;
};
std::shared_ptr<script> Script(std::string base, std::string text);

// Runs a PowerShell script without a time limit: its standard output, or the run's error.
base::Result<std::string> Pwsh(std::string_view text);

class File : public Gatherer {
 public:
  File(std::string prefix, std::string name) : Prefix(std::move(prefix)), Name(std::move(name)) {}
  void Gather(const base::Context& ctx, ArchiveWriter& w) override;
  std::string String() const override { return Name; }
  std::string target() const;
  bool canInclude(const logger::ComponentLogger& log) const;

  std::string Prefix;
  std::string Name;
};

class RedactedJSONFile : public Gatherer {
 public:
  RedactedJSONFile(std::string prefix, std::string name, std::string schema)
      : file_(std::move(prefix), std::move(name)), Schema(std::move(schema)) {}
  void Gather(const base::Context& ctx, ArchiveWriter& w) override;
  std::string String() const override { return "Redacted " + file_.Name; }

 private:
  File file_;

 public:
  std::string Schema;
};

// The top-level members of content that schema allows, the marked ones redacted.
base::Result<std::string> redactJSON(std::string_view content, std::string_view schema);
bool isRedacted(const base::json::Any& value);

class Directory : public Gatherer {
 public:
  Directory(std::string prefix, std::string root) : Prefix(std::move(prefix)), Root(std::move(root)) {}
  void Gather(const base::Context& ctx, ArchiveWriter& w) override;
  std::string String() const override { return Root + "/**"; }

  std::string Prefix;
  std::string Root;
};

class DirectoryList : public Gatherer {
 public:
  DirectoryList(std::string prefix, std::vector<std::string> dirs) : Prefix(std::move(prefix)), Directories(std::move(dirs)) {}
  void Gather(const base::Context& ctx, ArchiveWriter& w) override;
  std::string String() const override;

  std::string Prefix;
  std::vector<std::string> Directories;
};

// A time budget shared by several HTTP gatherers, whatever order they run in.
class sharedTimeout {
 public:
  explicit sharedTimeout(base::Duration budget) : Timeout(budget) {}
  base::Duration Remaining();
  void Spend(base::Duration d);

 private:
  std::mutex mu_;
  base::Duration Timeout;
};

class HTTPGET : public Gatherer {
 public:
  HTTPGET(std::string base, std::shared_ptr<httpclient::RoundTripper> transport, std::string host, std::string path,
          std::shared_ptr<sharedTimeout> timeout = nullptr)
      : Base(std::move(base)), Transport(std::move(transport)), Host(std::move(host)), Path(std::move(path)),
        Timeout(std::move(timeout)) {}
  void Gather(const base::Context& ctx, ArchiveWriter& w) override;
  std::string String() const override { return "HTTP GET " + Host + " " + Path; }

  std::string Base;
  std::shared_ptr<httpclient::RoundTripper> Transport;
  std::string Host;
  std::string Path;
  std::shared_ptr<sharedTimeout> Timeout;
};

// The first JSON value of a body, indented by two spaces with sorted keys; none when the
// body does not start with one.
std::optional<std::string> reindentJSON(std::string_view body);

// A transport whose every request dials the pipe or "unix://" socket at address.
std::shared_ptr<httpclient::Transport> SocketTransport(std::string address, base::Duration dialLimit = {});

// The VM's diagnostics as a tar stream from its diagnostics service.
class UnixSock : public Gatherer {
 public:
  UnixSock(std::string path, std::string prefix = {}, base::Duration timeout = {})
      : Path(std::move(path)), Prefix(std::move(prefix)), Timeout(timeout) {}
  void Gather(const base::Context& ctx, ArchiveWriter& w) override;
  std::string String() const override { return Path; }
  // Asks the service to flush its logs; writes nothing.
  void Trigger(const base::Context& ctx);

  std::string Path;
  std::string Prefix;
  base::Duration Timeout{0};
};

// A program that prints a plan of files and folders to collect.
class ExternalGatherer : public Gatherer {
 public:
  ExternalGatherer(std::string name, std::string bin, std::vector<std::string> args)
      : name(std::move(name)), gathererBin(std::move(bin)), gathererArgs(std::move(args)) {}
  void Gather(const base::Context& ctx, ArchiveWriter& w) override;
  std::string String() const override { return name + " (External)"; }

  std::string name;
  std::string gathererBin;
  std::vector<std::string> gathererArgs;
};

// The plan an external gatherer prints.
struct Plan {
  std::vector<File> files;
  std::vector<Directory> directories;
};
base::Result<Plan> parsePlan(std::string_view text);

// The outputs of one command run.
struct RunOutput {
  std::string stdout_;
  std::string stderr_;
  base::Error err;
};
// One run of program with args within limit (killed when it passes or ctx ends); name is
// the gatherer's String for the time-limit warning.
RunOutput runCommand(const base::Context& ctx, const std::string& program, const std::vector<std::string>& args,
                     base::Duration limit, const std::string& name);

}  // namespace norvak::diagkit::gather
