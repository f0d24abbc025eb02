/*
 * Passes a log source's writes on to its file while keeping text for a crash report, and decides
 * at Close whether to hand one to the handler. Write looks for crash markers and fills either the
 * text from the crash on or the recent writes; Close picks one of the two. The lock covers this
 * state, not the calls to the file or the handler.
 */
#include "common/cmd/corehost/internal/logwrite/detector.h"

#include "base/format.h"
#include "base/json.h"
#include "base/json_any.h"
#include "base/regex.h"
#include "common/pkg/logs/colors/colors.h"

namespace norvak::corehost::logwrite {

void ringBuffer::add(std::string_view chunk) {
  // With the detector's kMax of 4096, the ring holds at most 4096 writes of 4096 bytes, 16 MiB for
  // one source.
  writes_.emplace_back(chunk.substr(0, max_));
  while (writes_.size() > max_) writes_.pop_front();
}

base::Partial<size_t> goFailureDetector::Write(std::string_view chunk) {
  {
    std::lock_guard l(m_);
    // Markers are sought within a single chunk, so callers should pass whole lines, as FileWriter
    // does. Once set, found_ stays set.
    if (!found_ && source_ != "norvakd" &&
        (chunk.find("unexpected return pc") != std::string_view::npos ||
         chunk.find("panic: ") != std::string_view::npos || chunk.find("fatal error: ") != std::string_view::npos)) {
      found_ = true;
    }
    if (found_) {
      if (panic_.size() < kMax) {
        panic_.emplace_back(chunk.substr(0, kMax));
      } else {
        panicDropped_++;
      }
    }
    lastLogs_.add(chunk);
  }
  return underlying_->Write(chunk);
}

base::Error goFailureDetector::Close() {
  // The file is closed first, and its error is returned whether or not a report goes out.
  base::Error result = underlying_->Close();
  bool found;
  std::string lines;
  {
    std::lock_guard l(m_);
    found = found_;
    if (found) {
      for (const auto& p : panic_) lines += p;
      if (panicDropped_ > 0) lines += base::Sprintf("[%d more lines not kept]\n", panicDropped_);
    } else {
      for (const auto& w : lastLogs_.writes()) lines += w;
    }
  }
  // A crash is reported even for sources that may end quietly; the exemptions below apply to a
  // plain end.
  if (found) {
    if (handler_) handler_(report(" panic", lines));
    return result;
  }
  static const char* const kEndsQuietly[] = {"onboot.", "acpid", "binfmt", "nfs-common", "socks", "allowlist",
                                              "kubelet", "cri-norvakd", "norvakd"};
  for (const char* prefix : kEndsQuietly) {
    if (source_.starts_with(prefix)) return result;
  }
  if (source_.ends_with(".out")) return result;
  if (handler_) handler_(report(" terminated", lines));
  return result;
}

errordef::DesktopError goFailureDetector::report(std::string_view suffix, const std::string& lines) const {
  errordef::DesktopError err =
      errordef::NewNorvakDesktopError(source_, base::Error::New(source_ + std::string(suffix)));
  err->AddDebuggingData("report", lines);
  return err;
}

std::string StripEscapes(std::string_view line) {
  // Nearly every line holds no escape at all: it need not meet the pattern.
  if (!logs::colors::Stripper::MayHoldSequence(line)) return std::string(line);
  // Compiled once, on first need. ESC[31mred becomes red: the pattern takes ESC, the bracket, the
  // digits 31 and the final m.
  static const base::Regexp pattern = base::Regexp::MustCompile(
      "[\x1b\xc2\x9b][\\[\\]()#;?]*(?:(?:(?:[a-zA-Z\\d]*(?:;[a-zA-Z\\d]*)*)?\x07)|"
      "(?:(?:\\d{1,4}(?:;\\d{0,4})*)?[\\dA-PRZcf-ntqry=><~]))");
  return pattern.ReplaceAllString(line, "");
}

}  // namespace norvak::corehost::logwrite
