#include "askmate/ask/stream.h"

namespace norvak::askmate::ask {

const base::Error& ErrLineTooLong() {
  static const base::Error err = base::Error::New("the answer has a line longer than 64 KiB");
  return err;
}

base::Result<std::optional<std::string>> LineReader::Next() {
  const auto finish = [](std::string line) -> base::Result<std::optional<std::string>> {
    if (line.ends_with('\r')) line.pop_back();
    if (line.size() > kMaxLine) return ErrLineTooLong();
    return std::optional<std::string>(std::move(line));
  };
  while (true) {
    // Lines are taken from the front without moving the rest: a read's many lines cost one
    // move of what is left, when the next read comes.
    size_t nl = buf_.find('\n', scanned_);
    if (nl != std::string::npos) {
      std::string line = buf_.substr(start_, nl - start_);
      start_ = scanned_ = nl + 1;
      return finish(std::move(line));
    }
    scanned_ = buf_.size();
    if (buf_.size() - start_ > kMaxLine + 1) return ErrLineTooLong();
    if (eof_) {
      if (start_ == buf_.size()) return std::optional<std::string>();
      std::string line = buf_.substr(start_);
      buf_.clear();
      start_ = scanned_ = 0;
      return finish(std::move(line));
    }
    buf_.erase(0, start_);
    scanned_ -= start_;
    start_ = 0;
    if (beforeRead_) beforeRead_();
    char chunk[16 << 10];
    auto n = body_.Read(chunk, sizeof chunk);
    if (!n.ok()) {
      if (base::Is(n.error(), base::ErrEOF)) {
        eof_ = true;
        continue;
      }
      return n.error();
    }
    buf_.append(chunk, *n);
  }
}

std::optional<std::string_view> DataOf(std::string_view line) {
  constexpr std::string_view field = "data:";
  if (!line.starts_with(field)) return std::nullopt;
  line.remove_prefix(field.size());
  if (line.starts_with(' ')) line.remove_prefix(1);
  return line;
}

base::Result<types::BackendChunk> DecodeChunk(std::string_view data) {
  types::BackendChunk chunk;
  if (auto err = base::json::Unmarshal(data, chunk)) return err;
  return chunk;
}

}  // namespace norvak::askmate::ask
