// The answer material of one run as one growing Markdown text: status events become status
// lines with a progress mark, answer text is appended as it comes, and the two kinds are kept
// apart by blank lines. The agent's task adds chunks while the UI's task reads the text.
#pragma once

#include <shared_mutex>
#include <string>
#include <vector>

#include "askmate/types/types.h"
#include "base/regex.h"

namespace norvak::askmate::tui {

class Chunks {
 public:
  Chunks();

  void AddChunk(const types::ProxyChunk& chunk);
  // The whole text so far.
  std::string Text();
  // Appends to into the part of the text beyond its first into.size() bytes (the text only
  // grows, so a reader that keeps its copy takes only what is new).
  void AppendTextSince(std::string& into);
  // A block of the UI's own (the record of an answer to a prompt), set apart by blank lines.
  void AddText(const std::string& text);
  std::string QuestionAnswerId() const;
  std::vector<std::string> ExecCommands() const;

 private:
  enum ChunkType { kStatus = 0, kContent = 1, kNone = 2 };

  void appendChunkToCache(const types::ProxyChunk& c, size_t i);
  void formatStatusLine(size_t i, const std::string& text);
  std::string updateText(size_t i, std::string text) const;

  mutable std::shared_mutex lock_;
  int updates_ = 0;
  bool contents_ = false;
  std::vector<std::string> exec_;
  std::string questionAnswerId_;
  // Each stored chunk is written into the text as it comes; what is read of it again is only
  // whether it carried answer text (a status line after text starts on a line of its own), so
  // that is all that is kept of it.
  std::vector<bool> carriedText_;
  std::string cachedText_;
  ChunkType currentState_ = kNone;
  base::Regexp processingPattern_;
};

// The two feedback links under a finished answer, near the right edge of a terminal this wide.
void PrintFeedbackLinks(const std::string& id, const std::string& baseURL, int width);
// The same, as the text written to standard output.
std::string FeedbackLinks(const std::string& id, const std::string& baseURL, int width);

}  // namespace norvak::askmate::tui
