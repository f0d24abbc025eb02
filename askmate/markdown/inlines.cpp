#include "askmate/markdown/inlines.h"

#include <cstdint>

#include "askmate/markdown/textcuts.h"
#include "base/strings.h"

namespace norvak::askmate::markdown {

namespace {

bool isPunctuation(char c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') || (c >= '{' && c <= '~');
}

bool isSpecial(char c) {
  switch (c) {
    case '\\': case '&': case '`': case '!': case '[': case ']': case '*': case '_': case '~': case '<':
      return true;
    default:
      return false;
  }
}

bool isAsciiAlnum(char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }

class Reader {
 public:
  Reader(std::string_view line, std::vector<Inline>& out, bool goesOn) : s_(line), out_(out), goesOn_(goesOn) {}

  // Reads on to the end of the line (stop 0, outside any element) or to the first stop character
  // that is not escaped or inside a code span, where it leaves i_.
  bool run(char stop) {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (stop != 0 && c == stop) {
        flush();
        return true;
      }
      switch (c) {
        case '\\':
          if (i_ + 1 < s_.size() && isPunctuation(s_[i_ + 1])) {
            add(2, std::string_view(&s_[i_ + 1], 1));
          } else {
            add(1, "\\");
          }
          break;
        case '&':
          if (!reference()) return false;
          break;
        case '`':
          if (!code()) return false;
          break;
        case '!':
          if (i_ + 1 < s_.size() && s_[i_ + 1] == '[' && !noneAhead(')')) return false;
          add(1, "!");
          break;
        case ']':
          add(1, "]");
          break;
        case '*': case '_': case '~': {
          // A run with none of its kind after it closes nothing and opens nothing: it is text,
          // as a piece streamed in often ends inside an element.
          const size_t n = runLength(i_, c);
          if (s_.find(c, i_ + n) == std::string_view::npos) {
            // The parser notes no end for a run of tildes.
            if (c == '~') {
              add(n, s_.substr(i_, n), i_, 0);
            } else {
              add(n, s_.substr(i_, n));
            }
          } else if (stop != 0 || !delimited(c)) {
            return false;
          }
          break;
        }
        case '[':
          // Without a ")" after it no inline link can form, and the line has no reference
          // definition for any other kind.
          if (noneAhead(')')) {
            add(1, "[");
          } else if (stop != 0 || !link()) {
            return false;
          }
          break;
        case '<':
          if (noneAhead('>')) {
            add(1, "<");
          } else if (stop != 0 || !autolink()) {
            return false;
          }
          break;
        default: {
          size_t end = i_ + 1;
          while (end < s_.size() && !isSpecial(s_[end]) && s_[end] != stop) ++end;
          add(end - i_, s_.substr(i_, end - i_));
          break;
        }
      }
    }
    flush();
    return stop == 0;
  }

 private:
  // Text the parser passes on as literal: adjacent pieces make one text.
  void add(size_t length, std::string_view literal) { add(length, literal, i_, i_ + length); }
  // A piece for which the parser notes another place than where it stands. At the line's start
  // a text that goes on from words before the line takes its start from them.
  void add(size_t length, std::string_view literal, size_t start, size_t end) {
    if (!inText_) {
      Inline& e = slot(Inline::Text);
      e.start = i_ == 0 && goesOn_ ? 0 : start;
      inText_ = true;
    }
    Inline& text = out_[count_];
    text.literal.append(literal);
    i_ += length;
    text.end = end;
  }
  void flush() {
    if (!inText_) return;
    inText_ = false;
    ++count_;
  }
  void push(Inline::Kind kind, std::string_view literal = {}, size_t start = 0, size_t end = 0) {
    flush();
    Inline& e = slot(kind);
    e.literal.assign(literal);
    e.start = start;
    e.end = end;
    ++count_;
  }
  // The next element, made of the one a caller's earlier reading left there where there is one,
  // so that the texts of a line read again and again reuse their room.
  Inline& slot(Inline::Kind kind) {
    if (count_ == out_.size()) out_.emplace_back();
    Inline& e = out_[count_];
    e.kind = kind;
    e.literal.clear();
    return e;
  }

  // A character reference: numeric ones, and the named ones known here; an "&" that cannot start
  // one is text. A name that may be one of the others is left to the parser.
  bool reference() {
    const std::string_view rest = s_.substr(i_ + 1);
    if (!rest.empty() && rest[0] == '#') {
      const bool hex = rest.size() > 1 && (rest[1] == 'x' || rest[1] == 'X');
      size_t at = hex ? 2 : 1;
      uint32_t cp = 0;
      size_t digits = 0;
      while (at < rest.size() && digits < 8) {
        const char d = rest[at];
        int v = -1;
        if (d >= '0' && d <= '9') v = d - '0';
        else if (hex && (d | 0x20) >= 'a' && (d | 0x20) <= 'f') v = (d | 0x20) - 'a' + 10;
        if (v < 0) break;
        cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(v);
        ++digits;
        ++at;
      }
      if (digits == 0 || at >= rest.size() || rest[at] != ';') {
        if (digits >= (hex ? 6u : 7u)) return false;
        add(1, "&");
        return true;
      }
      // The parser writes U+FFFE and U+FFFF as single bytes of their own.
      if (digits > (hex ? 6u : 7u) || cp == 0xFFFE || cp == 0xFFFF) return false;
      if (cp == 0 || (cp >= 0xD800 && cp < 0xE000) || cp >= 0x110000) cp = 0xFFFD;
      std::string decoded;
      base::AppendRune(decoded, static_cast<char32_t>(cp));
      add(at + 2, decoded);
      return true;
    }
    // The parser looks a name up only when a ";" ends it before any blank.
    const size_t semi = rest.find_first_of("; ");
    if (semi == std::string_view::npos || rest[semi] == ' ') {
      add(1, "&");
      return true;
    }
    static constexpr struct {
      std::string_view name, text;
    } kKnown[] = {{"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", "\xc2\xa0"}};
    for (const auto& k : kKnown) {
      if (rest.substr(0, semi) == k.name) {
        add(semi + 2, k.text);
        return true;
      }
    }
    return false;
  }

  bool noneAhead(char c) const { return s_.find(c, i_ + 1) == std::string_view::npos; }

  size_t runLength(size_t at, char c) const {
    size_t end = at;
    while (end < s_.size() && s_[end] == c) ++end;
    return end - at;
  }

  // A code span runs to the next run of as many backticks; without one the run is text. The
  // parser remembers where it last saw a run of each length and, once one search has reached the
  // end of the line, gives up on any opening run that has no run of its length seen after it, even
  // where its own later searches moved that mark back: its reading is followed here exactly.
  bool code() {
    const size_t n = runLength(i_, '`');
    if (n > kLongestRun) return false;
    const size_t from = i_ + n;
    if (!(scannedToEnd_ && lastRun_[n] <= from)) {
      for (size_t j = s_.find('`', from); j != std::string_view::npos; j = s_.find('`', j)) {
        const size_t m = runLength(j, '`');
        if (m > kLongestRun) return false;
        lastRun_[m] = j;
        if (m == n) {
          std::string_view content = s_.substr(from, j - from);
          if (content.size() >= 2 && content.front() == ' ' && content.back() == ' ' &&
              content.find_first_not_of(' ') != std::string_view::npos)
            content = content.substr(1, content.size() - 2);
          push(Inline::Code, content);
          i_ = j + n;
          return true;
        }
        j += m;
      }
      scannedToEnd_ = true;
    }
    // The parser places such a run just after itself.
    add(n, s_.substr(i_, n), from, from + 1);
    return true;
  }

  // The characters beside a delimiter run, as the flanking rules see them: the parser looks past
  // tildes (the strikethrough's delimiters) on either side; the line's ends count as blanks, and
  // so does its start (the line follows a blank). A character outside ASCII may be a blank or
  // punctuation of its own: such a run is left to the parser.
  bool flanking(size_t at, size_t n, bool& left, bool& right, bool* punctuationAfter = nullptr) const {
    size_t b = at, a = at + n;
    while (b > 0 && s_[b - 1] == '~') --b;
    while (a < s_.size() && s_[a] == '~') ++a;
    const char before = b == 0 ? ' ' : s_[b - 1];
    const char after = a < s_.size() ? s_[a] : ' ';
    if (static_cast<unsigned char>(before) >= 0x80 || static_cast<unsigned char>(after) >= 0x80) return false;
    const bool blankBefore = before == ' ', blankAfter = after == ' ';
    left = !blankAfter && (!isPunctuation(after) || blankBefore || isPunctuation(before));
    right = !blankBefore && (!isPunctuation(before) || blankAfter || isPunctuation(after));
    if (punctuationAfter) *punctuationAfter = isPunctuation(after);
    return true;
  }

  // Emphasis, strong or strikethrough: a run that can only open, text and code, and a run of as
  // many that can close ("_" only where it cannot open or punctuation follows it).
  bool delimited(char c) {
    const size_t open = i_, n = runLength(open, c);
    bool left = false, right = false;
    if (n > 2 || !flanking(open, n, left, right) || !left || right) return false;
    push(c == '~' ? Inline::Strike : n == 2 ? Inline::Strong : Inline::Emph);
    i_ = open + n;
    if (!run(c)) return false;
    const size_t close = i_;
    bool punctuationAfter = false;
    if (runLength(close, c) != n || !flanking(close, n, left, right, &punctuationAfter) || !right) return false;
    if (c == '_' && left && !punctuationAfter) return false;
    push(Inline::End);
    i_ = close + n;
    return true;
  }

  // [text](destination): text and code inside, a destination of plain characters.
  bool link() {
    const size_t open = i_;
    push(Inline::Link);
    const size_t at = count_ - 1;
    i_ = open + 1;
    if (!run(']') || i_ == open + 1) return false;
    const size_t close = i_;
    if (close + 1 >= s_.size() || s_[close + 1] != '(') return false;
    const size_t end = s_.find_first_of(" <>()\\&", close + 2);
    if (end == std::string_view::npos || s_[end] != ')' || end == close + 2) return false;
    out_[at].literal.assign(s_.substr(close + 2, end - close - 2));
    push(Inline::End);
    i_ = end + 1;
    return true;
  }

  // <scheme:rest>, a scheme of 2 to 32 characters.
  bool autolink() {
    const size_t open = i_;
    size_t at = open + 1;
    if (at >= s_.size() || !((s_[at] | 0x20) >= 'a' && (s_[at] | 0x20) <= 'z')) return false;
    ++at;
    while (at < s_.size() && (isAsciiAlnum(s_[at]) || s_[at] == '+' || s_[at] == '.' || s_[at] == '-')) ++at;
    const size_t scheme = at - open - 1;
    if (scheme < 2 || scheme > 32 || at >= s_.size() || s_[at] != ':') return false;
    const size_t end = s_.find_first_of(" <>&\\", at);
    if (end == std::string_view::npos || s_[end] != '>') return false;
    const std::string_view url = s_.substr(open + 1, end - open - 1);
    push(Inline::Link, url);
    push(Inline::Text, url, open + 1, end);
    push(Inline::End);
    i_ = end + 1;
    return true;
  }

  // Longer runs are left to the parser, whose memory of runs is bounded.
  static constexpr size_t kLongestRun = 32;

  std::string_view s_;
  std::vector<Inline>& out_;
  const bool goesOn_;
  bool scannedToEnd_ = false;
  size_t lastRun_[kLongestRun + 1] = {};
  size_t i_ = 0;
  // The elements read so far (out_ may hold more, left from an earlier reading), and whether the
  // last of them is a text still growing.
  size_t count_ = 0;
  bool inText_ = false;

 public:
  size_t count() const { return count_; }
};

}  // namespace

bool ParseInlines(std::string_view line, std::vector<Inline>& out, bool goesOn) {
  for (size_t i = controlFreeWords(line); i < line.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    if (c < 0x20 || c == 0x7f) return false;
  }
  if (!base::ValidUTF8(line)) return false;
  Reader reader(line, out, goesOn);
  const bool read = reader.run(0);
  out.resize(reader.count());
  return read;
}

}  // namespace norvak::askmate::markdown
