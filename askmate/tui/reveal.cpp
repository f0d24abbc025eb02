#include "askmate/tui/reveal.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace norvak::askmate::tui {

namespace {

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Where the control sequence whose parameters start at i ends: its final byte (0x40-0x7e), or n.
// A colour's parameters are a dozen digits and semicolons, all below 0x40: eight bytes are
// passed at a time while none is at or above it (a byte with the high bit set stops the word as
// well, as adding to it would carry into the next).
size_t finalByte(const char* p, size_t i, size_t n) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHighBits = 0x8080808080808080ull;
  for (; i + 8 <= n; i += 8) {
    uint64_t w = 0;
    std::memcpy(&w, p + i, 8);
    if (((w + (0x80 - 0x40) * kOnes) | w) & kHighBits) break;
  }
  while (i < n && !(p[i] >= 0x40 && p[i] <= 0x7e)) ++i;
  return i;
}

}  // namespace

size_t VisibleCharacters(std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  size_t count = 0;
  for (size_t i = 0; i < n; ++i) {
    if (p[i] == '\x1b') {
      if (i + 1 < n && p[i + 1] == '[') {
        // The reset after every word is half of all sequences.
        if (i + 3 < n && p[i + 2] == '0' && p[i + 3] == 'm') {
          i += 3;
          continue;
        }
        i = finalByte(p, i + 2, n);
      } else if (i + 1 < n && p[i + 1] == ']') {
        i += 2;
        while (i < n && p[i] != '\x07' && !(p[i] == '\x1b' && i + 1 < n && p[i + 1] == '\\')) ++i;
        if (i < n && p[i] == '\x1b') ++i;
      } else {
        ++i;
      }
      continue;
    }
    count += !isContinuation(p[i]);
  }
  return count;
}

Reveal::Reveal(const markdown::Renderer& renderer, int width) : text_(renderer, width) {}

// A sequence lies whole in the settled or the open part, as a character does: each is read in
// its part's own bytes; those that end the settled part run on into those that start the open
// part.
void Reveal::skipSequences(bool closingOnly) {
  const std::string& settled = text_.Settled();
  bool inOpen = cursor_ >= settled.size();
  while (true) {
    const std::string& part = inOpen ? text_.Open() : settled;
    const size_t base = inOpen ? settled.size() : 0;
    const char* p = part.data();
    const size_t n = part.size();
    size_t c = cursor_ - base;
    while (c + 1 < n && p[c] == '\x1b') {
      const char kind = p[c + 1];
      size_t i = c + 2;
      if (kind == '[') {
        // The reset after every word comes as often as all other sequences together.
        if (i + 1 < n && p[i] == '0' && p[i + 1] == 'm') {
          styleOpen_ = false;
          c = i + 2;
          continue;
        }
        i = finalByte(p, i, n);
        // Only a reset ("ESC[0m" or "ESC[m") closes; every other sequence the writer makes opens a style.
        const bool opens = !(i == c + 2 || (i == c + 3 && p[c + 2] == '0'));
        if (opens && closingOnly) break;
        styleOpen_ = opens;
        c = std::min(i + 1, n);
      } else if (kind == ']') {
        // OSC 8: "ESC]8;;" then the destination (empty closes the link).
        const bool opens = i + 3 < n && p[i + 3] != '\x1b' && p[i + 3] != '\x07';
        if (opens && closingOnly) break;
        linkOpen_ = opens;
        while (i < n && p[i] != '\x07' && !(p[i] == '\x1b' && i + 1 < n && p[i + 1] == '\\')) ++i;
        c = std::min(i + (i < n && p[i] == '\x1b' ? 2 : 1), n);
      } else {
        if (closingOnly) break;
        c = std::min(c + 2, n);
      }
    }
    cursor_ = base + c;
    if (inOpen || c < n || text_.Open().empty()) return;
    inOpen = true;
  }
}

// One character on: over the sequences before it, the character, and the sequences after it that
// close what it was shown in (those that open the next character's style wait for it, so a frame
// is the same whether or not the text after it has been rendered yet).
void Reveal::step() {
  // Most characters have no sequence beside them: those cost no call.
  if (cursor_ < outputSize() && at(cursor_) == '\x1b') skipSequences(false);
  // A character lies whole in the settled or the open part.
  const std::string& settled = text_.Settled();
  const bool inOpen = cursor_ >= settled.size();
  const std::string& part = inOpen ? text_.Open() : settled;
  const size_t base = inOpen ? settled.size() : 0;
  size_t i = cursor_ - base;
  if (i >= part.size()) return;
  ++i;
  while (i < part.size() && isContinuation(part[i])) ++i;
  cursor_ = base + i;
  ++shown_;
  if (i < part.size() ? part[i] == '\x1b' : !inOpen && !text_.Open().empty() && text_.Open()[0] == '\x1b')
    skipSequences(true);
  // Only the open part's rendering changes.
  if (inOpen) mark();
}

namespace {

// How many bytes at the start of a and b are the same.
size_t samePrefix(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  constexpr size_t kBlock = 64;
  while (i + kBlock <= n && std::memcmp(a.data() + i, b.data() + i, kBlock) == 0) i += kBlock;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

}  // namespace

size_t Reveal::sameOutput(size_t from) const {
  const std::string_view settled = text_.Settled();
  std::string_view was = shownOpen_;
  size_t same = 0;
  if (from < settled.size()) {
    same = samePrefix(settled.substr(from), was);
    if (same < settled.size() - from || same == was.size()) return from + same;
    was.remove_prefix(same);
  }
  const std::string_view open = text_.Open();
  const size_t at = from + same - settled.size();
  return from + same + samePrefix(at < open.size() ? open.substr(at) : std::string_view(), was);
}

void Reveal::mark() {
  marks_[markEnd_ % marks_.size()] = {cursor_, shown_, styleOpen_, linkOpen_};
  ++markEnd_;
  markCount_ = std::min(markCount_ + 1, marks_.size());
}

void Reveal::rewind(size_t to, size_t start, size_t startShown) {
  while (markCount_ > 0) {
    const Mark& m = marks_[(markEnd_ - 1) % marks_.size()];
    if (m.cursor <= to && m.cursor >= start) {
      cursor_ = m.cursor;
      shown_ = m.shown;
      styleOpen_ = m.style;
      linkOpen_ = m.link;
      return;
    }
    --markEnd_;
    --markCount_;
  }
  cursor_ = start;
  shown_ = startShown;
  styleOpen_ = linkOpen_ = false;
}

void Reveal::refresh(bool fromStart) {
  const size_t oldSettled = text_.Settled().size();
  const size_t oldSettledVisible = settledVisible_;
  const size_t want = shown_;
  const bool inOpen = cursor_ >= oldSettled;
  // What the cursor has passed of the open output: where the new rendering still starts the same,
  // the cursor need not walk it again.
  if (inOpen) shownOpen_.assign(text_.Open(), 0, cursor_ - oldSettled);
  text_.Refresh();
  const auto& s = text_.Settled();
  if (fromStart || s.size() < oldSettled) {
    // Rendered again from the start (another width, or a text that needs the whole of itself).
    settledVisible_ = VisibleCharacters(s);
    openVisible_ = VisibleCharacters(text_.Open());
    total_ = settledVisible_ + openVisible_;
    cursor_ = 0;
    shown_ = 0;
    styleOpen_ = linkOpen_ = false;
    markCount_ = 0;
  } else {
    if (s.size() == oldSettled && text_.Kept() > 0) {
      // Only the end of the open block was rendered again: the cursor stays where it is when it
      // is before that end.
      const size_t kept = text_.Kept();
      if (!inOpen || cursor_ - oldSettled < kept) {
        openVisible_ = openVisible_ - VisibleCharacters(text_.Replaced()) +
                       VisibleCharacters(std::string_view(text_.Open()).substr(kept));
        total_ = settledVisible_ + openVisible_;
        return skipSequences(true);
      }
    } else if (!inOpen) {
      settledVisible_ = oldSettledVisible + VisibleCharacters(std::string_view(s).substr(oldSettled));
      // The cursor is in text that did not change; where that text ends, what follows it may
      // start with sequences now.
      openVisible_ = VisibleCharacters(text_.Open());
      total_ = settledVisible_ + openVisible_;
      return skipSequences(true);
    }
    // The cursor goes back to the last point it passed before the output changed (or to where
    // the open part starts: no style or link is open there). Only what lies after it is counted;
    // what settled before it was shown already.
    rewind(sameOutput(oldSettled), oldSettled, oldSettledVisible);
    const std::string_view open = text_.Open();
    if (cursor_ <= s.size()) {
      settledVisible_ = shown_ + VisibleCharacters(std::string_view(s).substr(cursor_));
      total_ = settledVisible_ + VisibleCharacters(open);
    } else {
      if (s.size() > oldSettled) settledVisible_ = shown_ - VisibleCharacters(open.substr(0, cursor_ - s.size()));
      total_ = shown_ + VisibleCharacters(open.substr(cursor_ - s.size()));
    }
    openVisible_ = total_ - settledVisible_;
  }
  const size_t target = std::min(want, total_);
  const size_t end = outputSize();
  while (shown_ < target && cursor_ < end) step();
  skipSequences(true);
}

void Reveal::Append(std::string_view text) { text_.Append(text); }

void Reveal::SetWidth(int width) {
  text_.SetWidth(width);
  refresh(true);
}

size_t Reveal::Backlog() const { return total_ - shown_ + text_.Pending(); }

bool Reveal::Done() const { return shown_ >= total_ && text_.Pending() == 0; }

bool Reveal::Tick() {
  const size_t remaining = Backlog();
  if (remaining == 0) return false;
  using std::chrono::nanoseconds;
  if (previousBacklog_ < remaining && interval_ > kFastest) {
    interval_ -= nanoseconds(interval_.count() * 20 / 100);
    interval_ = std::max(interval_, kFastest);
  } else if (remaining < previousBacklog_ && interval_ < kSlowest) {
    interval_ += nanoseconds(interval_.count() * 20 / 100);
    interval_ = std::min(interval_, kSlowest);
  }
  // The open block is rendered again only once the cursor has reached it; a text that must be
  // rendered whole again (it may hold a link reference definition, which any block can use) is
  // rendered at once, as what settled before the cursor may change.
  const size_t pending = text_.Pending();
  if (pending > 0 && (cursor_ >= text_.Settled().size() || pending == text_.text().size())) refresh();
  if (shown_ < total_) step();
  previousBacklog_ = remaining - 1;
  return !Done();
}

void Reveal::ShowAll() {
  text_.Refresh();
  settledVisible_ = VisibleCharacters(text_.Settled());
  openVisible_ = VisibleCharacters(text_.Open());
  total_ = settledVisible_ + openVisible_;
  cursor_ = outputSize();
  shown_ = total_;
  styleOpen_ = linkOpen_ = false;
  markCount_ = 0;
  previousBacklog_ = 0;
}

std::string Reveal::View() const {
  const auto& s = text_.Settled();
  std::string out;
  if (cursor_ <= s.size()) {
    out.assign(s, 0, cursor_);
  } else {
    out.reserve(cursor_);
    out.append(s).append(text_.Open(), 0, cursor_ - s.size());
  }
  if (styleOpen_) out.append("\x1b[0m");
  if (linkOpen_) out.append("\x1b]8;;\x1b\\");
  return out;
}

size_t Reveal::Lines() const {
  const std::string v = View();
  return static_cast<size_t>(std::count(v.begin(), v.end(), '\n')) + 1;
}

}  // namespace norvak::askmate::tui
