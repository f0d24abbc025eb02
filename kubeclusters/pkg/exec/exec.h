// Commands of the cluster library: one abstraction for programs run here and programs run
// inside a node, the functions that run one and take its output, and the error of a failed
// run, which keeps the command line and everything the command printed.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/partial.h"
#include "base/result.h"

namespace norvak::kubeclusters::pkg::exec {

using base::Error;

class Writer {
 public:
  virtual ~Writer() = default;
  virtual Error Write(std::string_view data) = 0;
};

// Read returns 0 at the end of the data.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
};

// Bytes kept in memory.
class Buffer : public Writer {
 public:
  Error Write(std::string_view data) override {
    data_.append(data);
    return {};
  }
  const std::string& String() const { return data_; }

 private:
  std::string data_;
};

class StringReader : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string data_;
  size_t off_ = 0;
};

// A descriptor the caller owns (a file, a pipe's end).
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Error Write(std::string_view data) override;
  int fd() const { return fd_; }

 private:
  int fd_;
};
class FdReader : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  base::Result<size_t> Read(char* buf, size_t n) override;

 private:
  int fd_;
};

class Cmd {
 public:
  virtual ~Cmd() = default;
  virtual Error Run() = 0;
  // Replaces the whole environment (NAME=value texts).
  virtual Cmd& SetEnv(std::vector<std::string> env) = 0;
  // The streams stay the caller's and must outlive Run.
  virtual Cmd& SetStdin(Reader* r) = 0;
  virtual Cmd& SetStdout(Writer* w) = 0;
  virtual Cmd& SetStderr(Writer* w) = 0;
};
using CmdPtr = std::unique_ptr<Cmd>;

// A program run here as a child process; run at most once.
class LocalCmd : public Cmd {
 public:
  LocalCmd(std::optional<base::Context> ctx, std::string name, std::vector<std::string> args);
  Error Run() override;
  Cmd& SetEnv(std::vector<std::string> env) override;
  Cmd& SetStdin(Reader* r) override;
  Cmd& SetStdout(Writer* w) override;
  Cmd& SetStderr(Writer* w) override;

 private:
  std::optional<base::Context> ctx_;
  std::string name_;
  std::vector<std::string> args_;
  std::optional<std::vector<std::string>> env_;
  Reader* stdin_ = nullptr;
  Writer* stdout_ = nullptr;
  Writer* stderr_ = nullptr;
};

std::unique_ptr<LocalCmd> Command(std::string name, std::vector<std::string> args = {});
std::unique_ptr<LocalCmd> CommandContext(const base::Context& ctx, std::string name,
                                         std::vector<std::string> args = {});

// The error of a failed local run.
class RunError : public base::ErrorImpl {
 public:
  RunError(std::vector<std::string> command, std::string output, Error inner)
      : Command(std::move(command)), Output(std::move(output)), Inner(std::move(inner)) {}
  std::string Message() const override;
  Error Unwrap() const override { return Inner; }
  std::string PrettyCommand() const;

  std::vector<std::string> Command;
  std::string Output;  // standard output and error, in arrival order
  Error Inner;
};

// Each word quoted for a POSIX shell, joined by blanks.
std::string PrettyCommand(const std::string& name, const std::vector<std::string>& args);
std::string ShellQuote(const std::string& word);
// The innermost RunError of the chain of causes, or nullptr.
const RunError* RunErrorForError(const Error& err);

base::Partial<std::string> Output(Cmd& cmd);
// Lines of standard output (line feeds and carriage returns before them removed). A line longer
// than MaxLineBytes is an error, never a silently shortened list.
base::Partial<std::vector<std::string>> OutputLines(Cmd& cmd);
base::Partial<std::vector<std::string>> CombinedOutputLines(Cmd& cmd);
inline constexpr size_t kMaxLineBytes = 64 * 1024;
base::Partial<std::vector<std::string>> SplitLines(const std::string& text);
// Runs the command while fn consumes its standard output.
Error RunWithStdoutReader(Cmd& cmd, const std::function<Error(Reader&)>& fn);

// Calls fn with each line of r (lines up to kMaxLineBytes) until fn returns false or the data ends.
Error ScanLines(Reader& r, const std::function<bool(std::string_view)>& fn);

}  // namespace norvak::kubeclusters::pkg::exec
