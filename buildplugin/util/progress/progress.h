// How builder operations report what they do: as build steps in the build engine's own status
// records, drawn by a printer through the build progress display, with writers that prefix step
// names with a node's name or move reported times onto the local clock.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "buildengine/client/solvestatus.h"
#include "buildengine/util/progress/progressui/progressui.h"

namespace norvak::buildplugin::util::progress {

namespace client = buildengine::client;
namespace progressui = buildengine::util::progress::progressui;

// A record handed to a writer belongs to the receiver from then on, which may edit it.
using StatusPtr = std::shared_ptr<client::SolveStatus>;
// An opaque log source, compared by identity.
using LogSource = const void*;

class Writer {
 public:
  virtual ~Writer() = default;
  virtual void ClearLogSource(LogSource src) = 0;
  virtual bool ValidateLogSource(const std::string& dgst, LogSource src) = 0;
  virtual void Write(StatusPtr st) = 0;
  virtual void WriteBuildRef(const std::string& target, const std::string& ref) = 0;
};
using WriterPtr = std::shared_ptr<Writer>;

using Logger = std::function<void(StatusPtr)>;
// The writer's Write as a Logger; the writer must outlive it.
Logger LoggerOf(Writer& w);

// The reports of one step: log lines, sub-step statuses and sub-steps.
class SubLogger {
 public:
  virtual ~SubLogger() = default;
  virtual void Log(int64_t stream, std::string_view data) = 0;
  // Sets the status's vertex to the step's and sends it.
  virtual void SetStatus(std::shared_ptr<client::VertexStatus> st) = 0;
  // Runs fn as a sub-step named name: a started and a completed status, never an error text.
  virtual base::Error Wrap(const std::string& name, const std::function<base::Error()>& fn) = 0;
};

// Runs fn as one step named name, reported to l as a started and then a completed vertex (with
// fn's error text); returns fn's error.
base::Error Wrap(const std::string& name, const Logger& l, const std::function<base::Error(SubLogger&)>& fn);

// Names of steps (and of their progress groups) prefixed with pfx when force is set: "[internal] x"
// becomes "[pfx internal] x", "y" becomes "[pfx] y".
WriterPtr WithPrefix(WriterPtr w, std::string pfx, bool force);
// Moves the times of the steps written through it so that they seem to start now.
WriterPtr ResetTime(WriterPtr w);

struct printerOpts {
  std::vector<progressui::DisplayOpt> displayOpts;
  std::function<void()> onclose;  // after each cycle's drawing
};
using PrinterOpt = std::function<void(printerOpts&)>;

// Draws the records written to it on one output. Writes are taken one at a time: each waits
// until the display task has taken its record. While a cycle draws, the process logger's output
// is held and written out when the drawing ends.
class Printer final : public Writer {
 public:
  ~Printer() override;
  // Ends the cycle (its queue closed once) and waits for its drawing to end; its error.
  base::Error Wait();
  bool IsDone();
  // Ends the cycle like Wait and keeps the printer for Unpause.
  base::Error Pause();
  // Starts the next cycle and returns once it takes writes.
  void Unpause();

  void Write(StatusPtr st) override;
  // The last cycle's warnings, one of each.
  std::vector<progressui::Warning> Warnings();
  bool ValidateLogSource(const std::string& dgst, LogSource src) override;
  void ClearLogSource(LogSource src) override;
  void WriteBuildRef(const std::string& target, const std::string& ref) override;
  // None until the first WriteBuildRef; read once writes are over.
  const std::optional<std::map<std::string, std::string>>& BuildRefs() const { return buildRefs_; }

 private:
  friend base::Result<std::shared_ptr<Printer>> NewPrinter(const base::Context& ctx,
                                                           std::shared_ptr<progressui::Writer> out,
                                                           std::string mode, const std::vector<PrinterOpt>& opts);
  Printer() = default;
  void run(progressui::Display d);
  void closeCycle(std::unique_lock<std::mutex>& held);

  base::Context ctx_;
  std::shared_ptr<progressui::Writer> out_;
  std::string mode_;
  printerOpts opts_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<progressui::StatusQueue> status_;
  uint64_t cycle_ = 0;  // cycles set up so far
  bool done_ = false;
  bool closed_ = false;  // this cycle's queue is closed
  bool pauseRequested_ = false;
  bool unpaused_ = false;
  bool finished_ = false;  // the display task has ended
  bool stopping_ = false;
  base::Error err_;
  std::vector<progressui::Warning> warnings_;

  std::mutex logMu_;
  std::map<std::string, LogSource> logSourceMap_;
  std::mutex buildRefsMu_;
  std::optional<std::map<std::string, std::string>> buildRefs_;

  std::thread task_;
};

// The display for mode ("" is "auto", which "CRAFTMILL_PROGRESS" overrides when set) on out,
// with its task started; the display's error for a mode it rejects.
base::Result<std::shared_ptr<Printer>> NewPrinter(const base::Context& ctx, std::shared_ptr<progressui::Writer> out,
                                                  std::string mode, const std::vector<PrinterOpt>& opts = {});

// The warnings without repeats: two that differ only in their vertex or their source's
// definition are one.
std::vector<progressui::Warning> dedupWarnings(const std::vector<progressui::Warning>& in);

}  // namespace norvak::buildplugin::util::progress
