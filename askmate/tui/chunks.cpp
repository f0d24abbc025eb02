/*
 * Builds the Markdown text of an answer by appending only, so a mark once written on a status line
 * is never changed later. AddChunk stores commands and the id, then passes status and text chunks
 * through the formatting helpers, which expect the lock to be held already. Readers can therefore
 * keep a prefix and fetch just the rest.
 */
#include "askmate/tui/chunks.h"

#include <cstdio>

#include <mutex>

#include "askmate/markdown/markdown.h"
#include "base/strings.h"

namespace norvak::askmate::tui {

namespace {

bool isStatus(const types::ProxyChunk& c) { return !c.SendingFile.empty() || !c.Status.empty() || !c.Name.empty(); }

}  // namespace

Chunks::Chunks() : processingPattern_(base::Regexp::MustCompile(R"(^([\W]+ )?[A-Z][a-z]+ing )")) {}

void Chunks::AddChunk(const types::ProxyChunk& chunk) {
  std::unique_lock lock(lock_);
  // Commands add up over all chunks, while the latest non-empty id replaces the earlier one.
  exec_.insert(exec_.end(), chunk.Exec.begin(), chunk.Exec.end());
  if (!chunk.QuestionAnswerId.empty()) questionAnswerId_ = chunk.QuestionAnswerId;
  if (isStatus(chunk) || !chunk.Choices.empty()) {
    // Each filled field counts, so a chunk with a file and a status adds 2 although it gives one
    // line.
    updates_ += !chunk.SendingFile.empty() + !chunk.Status.empty() + !chunk.Name.empty();
    if (!chunk.Choices.empty()) contents_ = true;
    carriedText_.push_back(!chunk.Choices.empty());
    appendChunkToCache(chunk, carriedText_.size() - 1);
  }
}

std::string Chunks::Text() {
  std::unique_lock lock(lock_);
  return cachedText_;
}

void Chunks::AppendTextSince(std::string& into) {
  std::unique_lock lock(lock_);
  // Only the length is compared, so into must hold an unchanged beginning of this text.
  if (into.size() < cachedText_.size()) into.append(cachedText_, into.size());
}

void Chunks::AddText(const std::string& text) {
  std::unique_lock lock(lock_);
  if (cachedText_.size() > 1 && !base::HasSuffix(cachedText_, "\n\n")) {
    cachedText_.append(cachedText_.back() == '\n' ? "\n" : "\n\n");
  }
  cachedText_.append("\n\n").append(text).append("\n\n");
}

std::string Chunks::QuestionAnswerId() const {
  std::shared_lock lock(lock_);
  return questionAnswerId_;
}

std::vector<std::string> Chunks::ExecCommands() const {
  std::shared_lock lock(lock_);
  return exec_;
}

void Chunks::appendChunkToCache(const types::ProxyChunk& c, size_t i) {
  const ChunkType kind = isStatus(c) ? kStatus : kContent;
  if (kind != currentState_) {
    // The first stored chunk has nothing before it to be set apart from.
    if (i > 0) cachedText_.append("\n\n");
    currentState_ = kind;
  }
  if (kind == kStatus) {
    // One line per chunk: a file name wins over a tool name, and that over the status.
    if (!c.SendingFile.empty()) {
      formatStatusLine(i, "Collecting " + c.SendingFile);
    } else if (!c.Name.empty()) {
      formatStatusLine(i, "Calling " + c.Name);
    } else {
      formatStatusLine(i, c.Status);
    }
  } else {
    for (const auto& choice : c.Choices) cachedText_.append(choice.Delta.Content);
  }
}

void Chunks::formatStatusLine(size_t i, const std::string& text) {
  if (i > 0 && carriedText_[i - 1]) cachedText_.push_back('\n');
  cachedText_.append(updateText(i, text)).push_back('\n');
}

std::string Chunks::updateText(size_t i, std::string text) const {
  // Dots that came with the status are cut, so an unfinished step does not end in six.
  if (base::HasSuffix(text, "...")) text.resize(text.size() - 3);
  std::string line = "+ " + text;
  if (processingPattern_.MatchString(text)) {
    // The first status alone has i = 0 and updates_ = 1; 0 < 0 fails and it gets dots. If that
    // chunk counted twice, 0 < 1 holds and it gets the check mark. Any earlier answer text gives
    // the mark as well.
    line += (static_cast<long>(i) < updates_ - 1 || contents_) ? " ✔️" : "...";
  } else if (base::HasPrefix(text, "Will NOT send ")) {
    line += " ❌";
  }
  return line;
}

std::string FeedbackLinks(const std::string& id, const std::string& baseURL, int width) {
  const std::string text = "👍 [Helpful](" + baseURL + "/feedback?id=" + id + "&feedback=positive) 👎 [Not helpful](" +
                           baseURL + "/feedback?id=" + id + "&feedback=negative)";
  std::string out;
  // A width of 40 gives 9 spaces, and 31 or less gives none. The rendered text is trimmed so that
  // its own margins do not add to this.
  if (width > 31) out.append(static_cast<size_t>(width - 31), ' ');
  out.append(base::TrimSpace(markdown::NewRenderer().Render(text, width)));
  out.append("\n\n\n");
  return out;
}

void PrintFeedbackLinks(const std::string& id, const std::string& baseURL, int width) {
  const std::string out = FeedbackLinks(id, baseURL, width);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

}  // namespace norvak::askmate::tui
