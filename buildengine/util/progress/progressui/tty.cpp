/*
 * Draws the build on a terminal, repainting the same block of lines in place. consoleDisplay feeds
 * each status to its trace and, when the limiter allows, hands the resulting jobs to ttyDisplay,
 * which picks the log windows, fits the lines to the height and writes one frame. ttyDisplay
 * remembers how many lines the last frame took, so other output written between frames would shift
 * the repaint. init must come before the first update, and done draws the full list followed by
 * the error logs.
 */
#include <algorithm>

#include <fmt/format.h>

#include "base/strings.h"
#include "buildengine/util/progress/progressui/trace.h"

namespace norvak::buildengine::util::progress::progressui {

namespace {

// Width is counted in code points, not bytes, so names with multibyte characters still line up.
// Longer text is returned uncut.
std::string pad(std::string s, size_t width) {
  size_t n = base::RuneCount(s);
  if (n < width) s.append(width - n, ' ');
  return s;
}

// Running lines cut from the top come back in place of finished lines at the top of the window.
std::vector<job*> wrapHeight(std::vector<job*> j, int limit) {
  if (limit < 0) return {};
  if (j.size() <= static_cast<size_t>(limit)) return j;
  size_t cut = j.size() - static_cast<size_t>(limit);
  std::vector<job*> hidden;
  for (size_t i = 0; i < cut; ++i) {
    if (!j[i]->isCompleted) hidden.push_back(j[i]);
  }
  std::vector<job*> window(j.begin() + static_cast<long>(cut), j.end());
  if (hidden.empty()) return window;
  size_t k = hidden.size();
  std::vector<job*> kept;
  // Take running A, finished B and C, running D, finished E, with limit 3. The cut hides A, the
  // window is C, D, E, and C gives way, so the result is A, D, E. Only as many lines from the top
  // of the window are considered as there are hidden running ones.
  for (job* line : window) {
    if (!line->isCompleted || k == 0) kept.push_back(line);
    if (k > 0) --k;
  }
  size_t freeSpace = window.size() - kept.size();
  std::vector<job*> out(hidden.end() - static_cast<long>(std::min(freeSpace, hidden.size())), hidden.end());
  out.insert(out.end(), kept.begin(), kept.end());
  return out;
}

class ttyDisplay {
 public:
  ttyDisplay(std::shared_ptr<Writer> c, std::string phase, std::string desc)
      : c_(std::move(c)), phase_(std::move(phase)), desc_(std::move(desc)) {}

  void print(displayInfo d, int width, int height, bool all) {
    // Log windows, then what fits.
    std::vector<job*> candidates;
    int inUse = 0;
    for (job* j : d.jobs) {
      if (j->isCompleted) continue;
      ++inUse;
      if (j->vtx != nullptr && j->vtx->termBytes > 0 && j->vtx->term) candidates.push_back(j);
    }
    std::sort(candidates.begin(), candidates.end(), [](const job* a, const job* b) {
      // Steps with more log bytes come first, and each frame already shown adds 50, so the windows
      // do not keep swapping between steps with similar output.
      return a->vtx->termBytes + 50 * a->vtx->termCount > b->vtx->termBytes + 50 * b->vtx->termCount;
    });
    termHeight() = std::max(6, std::min(settings().termHeightInitial, height - 7));
    int cost = termHeight() + 3;
    int freeLines = height - 2 - inUse;
    int toHide = 0;
    for (job* j : candidates) {
      // With height 30, 8 running lines and windows of 10 rows, 20 lines are free and a window
      // costs 13. One window fits, and the 7 lines left are too few for another.
      if (freeLines <= cost) break;
      j->showTerm = true;
      for (int r = 0; r < j->vtx->term->Rows(); ++r) {
        if (hasText(j->vtx->term->Row(r))) ++toHide;
      }
      freeLines -= cost;
    }
    if (!all) d.jobs = wrapHeight(std::move(d.jobs), height - 2 - toHide);

    std::string out;
    // Climbs over the last frame's lines and its header. The first frame has nothing above it to
    // repaint, so it takes the single step back down.
    for (int i = 0; i < lineCount_ + 1; ++i) out += "\x1b[1A";
    if (!repeated_) out += "\x1b[1B";
    out += "\x1b[0G";
    repeated_ = true;
    // The cursor is hidden while the frame is painted and shown again at the end.
    out += "\x1b[?25l";

    double elapsed = std::chrono::duration<double>(base::Now() - d.startTime).count();
    std::string done = all && d.countCompleted > 0 && d.countCompleted == d.countTotal ? "FINISHED" : "";
    std::string head = fmt::format("[+] {} {:.1f}s ({}/{}) {}", phase_, elapsed, d.countCompleted, d.countTotal, done);
    if (!desc_.empty()) {
      int w = width - static_cast<int>(base::RuneCount(desc_)) - 2;
      out += pad(head, static_cast<size_t>(std::max(0, w))) + " " + desc_ + "\n";
    } else {
      out += pad(head, static_cast<size_t>(std::max(0, width - 1))) + " \n";
    }

    int lines = 0;
    const auto& s = settings();
    for (job* j : d.jobs) {
      if (j->intervals.empty()) continue;
      double secs = 0;
      for (const auto& iv : j->intervals) secs += std::chrono::duration<double>(duration(iv)).count();
      // Tiny sums, and negative ones from clock differences, print as 0.0s.
      if (secs < 0.05) secs = 0;
      std::string timer = fmt::format(" {:3.1f}s\n", secs);
      // At width 80 a timer of " 1.2s" and its newline is 6 bytes, leaving 69 for the name. The
      // prefix makes that 73, and a blank and the timer bring the line to 79 columns, one short of
      // wrapping.
      int room = width - 4 - static_cast<int>(timer.size()) - 1;
      bool showStatus = false;
      if (!j->status.empty() && room + static_cast<int>(j->status.size()) > 20) {
        showStatus = true;
        room -= static_cast<int>(j->status.size()) + 1;
      }
      if (room < 12) continue;
      std::string text = " => " + j->name.substr(0, static_cast<size_t>(room));
      if (showStatus) text += " " + j->status;
      text = pad(std::move(text), static_cast<size_t>(std::max(0, width - static_cast<int>(timer.size()) - 1))) + " " + timer;
      if (j->isCompleted) {
        const std::string& color = j->isCanceled  ? s.colorCancel
                                   : j->hasError  ? s.colorError
                                   : j->hasWarning ? s.colorWarning
                                                   : s.colorRun;
        if (!color.empty()) text = color + text + "\x1b[0m";
      }
      out += text;
      ++lines;
      if (j->showTerm) {
        j->vtx->term->Resize(termHeight(), width - 10);
        for (int r = 0; r < j->vtx->term->Rows(); ++r) {
          std::string row = j->vtx->term->Row(r);
          if (!hasText(row)) continue;
          out += "\x1b[2m => => # " + row + "\n\x1b[0m";
          ++lines;
        }
        ++j->vtx->termCount;
        // The job is cached in its vertex and can be drawn again next frame, so the choice of
        // window must be cleared.
        j->showTerm = false;
      }
    }
    // If the last frame had 8 lines and this one has 5, 3 blank rows wipe the leftovers and the
    // cursor climbs 3 back, so it ends just below the last line as the next repaint expects.
    if (lineCount_ > lines) {
      int missing = lineCount_ - lines;
      for (int i = 0; i < missing; ++i) out += std::string(static_cast<size_t>(std::max(0, width)), ' ') + "\n";
      out += fmt::format("\x1b[{}A\x1b[0G", missing);
    }
    lineCount_ = lines;
    out += "\x1b[?25h";
    c_->Write(out);
  }

 private:
  std::shared_ptr<Writer> c_;
  std::string phase_, desc_;
  int lineCount_ = 0;
  bool repeated_ = false;
};

class consoleDisplay final : public display {
 public:
  consoleDisplay(std::shared_ptr<Writer> out, const displayOpts& o)
      : t_(out, true), disp_(out, o.phase, o.consoleDesc), out_(std::move(out)) {}
  void init(limiter* l) override { limiter_ = l; }
  void update(const client::SolveStatus& s) override {
    std::tie(width_, height_) = consoleSize(out_->Fd());
    t_.update(s, width_);
    // A refused frame loses nothing: the trace already holds the update, and the next refresh
    // draws it.
    if (limiter_->Allow()) refresh();
  }
  void refresh() override { disp_.print(t_.makeDisplayInfo(), width_, height_, false); }
  void done() override {
    std::tie(width_, height_) = consoleSize(out_->Fd());
    disp_.print(t_.makeDisplayInfo(), width_, height_, true);
    t_.printErrorLogs(*out_);
  }

 private:
  trace t_;
  ttyDisplay disp_;
  std::shared_ptr<Writer> out_;
  // Not owned; it must outlive the last update.
  limiter* limiter_ = nullptr;
  int width_ = 0, height_ = 0;
};

}  // namespace

std::shared_ptr<display> newConsoleDisplay(std::shared_ptr<Writer> out, const displayOpts& o) {
  return std::make_shared<consoleDisplay>(std::move(out), o);
}

}  // namespace norvak::buildengine::util::progress::progressui
