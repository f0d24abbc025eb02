/*
 * Decodes an XML answer into a BackendStateResponse with a small forward-only reader, and refuses
 * XML for maps. DecodeXML gives Children a callback; Children skips the prolog, opens the root,
 * then alternates between content, which finds the next child's start tag, and element, which
 * gathers that child's text for the callback. They all advance the same position, so each step
 * relies on the one before having stopped in the right place. The first error ends the read and is
 * returned to the caller.
 */
#include "worktable/client/norvakbackend/xml.h"

#include <cctype>
#include <cstdint>
#include <functional>
#include <utility>

#include "base/format.h"
#include "base/strings.h"

namespace norvak::worktable::client::norvakbackend {

namespace {

// Bytes from 0x80 up are accepted so that UTF-8 names pass without being decoded. The cast matters
// because isalnum is undefined for negative char values.
bool nameChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x80 || std::isalnum(u) || c == '_' || c == '-' || c == '.' || c == ':';
}

// A reader of one document's elements, just far enough for flat records.
class reader {
 public:
  explicit reader(std::string_view in) : in_(in) {}

  // Calls field(name, text) for each child of the root element.
  base::Error Children(const std::function<base::Error(const std::string&, const std::string&)>& field) {
    std::string root;
    bool empty = false;
    if (base::Error err = skipMisc()) return err;
    if (base::Error err = startTag(root, empty)) return err;
    // A root written as "<s/>" has no children, which is a success with no field set.
    if (empty) return {};
    for (;;) {
      std::string ignored;
      bool closed = false;
      std::string child;
      // Text between the children goes to ignored. The element call below must follow directly,
      // since it consumes what content has noted about this child.
      if (base::Error err = content(ignored, &child, closed, root)) return err;
      if (closed) return {};
      std::string text;
      if (base::Error err = element(child, text)) return err;
      if (base::Error err = field(child, text)) return err;
    }
  }

 private:
  base::Error fail(const std::string& what) const {
    return base::Error::New(base::Sprintf("XML syntax error at byte %d: %s", static_cast<int>(pos_), what));
  }
  // Near the end of the input the slice is shorter than s and so compares unequal. pos_ must not
  // pass in_.size(), where substr would throw.
  bool at(std::string_view s) const { return in_.substr(pos_, s.size()) == s; }
  void spaces() {
    while (pos_ < in_.size() && (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\r' || in_[pos_] == '\n')) {
      ++pos_;
    }
  }
  base::Error skipPast(std::string_view end) {
    const size_t found = in_.find(end, pos_);
    if (found == std::string_view::npos) return fail("unexpected end of input");
    pos_ = found + end.size();
    return {};
  }
  // The prolog: declarations, comments, a document type and white space.
  base::Error skipMisc() {
    for (;;) {
      spaces();
      if (at("<?")) {
        if (base::Error err = skipPast("?>")) return err;
      } else if (at("<!--")) {
        if (base::Error err = skipPast("-->")) return err;
      } else if (at("<!")) {
        // A document type may hold declarations in square brackets, each with its own ">". Only a
        // ">" outside the brackets ends it.
        int depth = 0;
        for (pos_ += 2;; ++pos_) {
          if (pos_ >= in_.size()) return fail("unexpected end of input");
          if (in_[pos_] == '[') ++depth;
          if (in_[pos_] == ']') --depth;
          if (in_[pos_] == '>' && depth <= 0) break;
        }
        ++pos_;
      } else {
        return {};
      }
    }
  }
  base::Error name(std::string& out) {
    const size_t start = pos_;
    while (pos_ < in_.size() && nameChar(in_[pos_])) ++pos_;
    if (pos_ == start) return fail("expected a name");
    out = std::string(in_.substr(start, pos_ - start));
    return {};
  }
  // "<name attr='v' ...>" or "<name/>", from its "<".
  base::Error startTag(std::string& tag, bool& empty) {
    if (!at("<")) return fail("expected an element");
    ++pos_;
    if (base::Error err = name(tag)) return err;
    for (;;) {
      spaces();
      if (at("/>")) {
        pos_ += 2;
        empty = true;
        return {};
      }
      if (at(">")) {
        ++pos_;
        empty = false;
        return {};
      }
      // Attributes are checked for their form and then dropped, as no field is read from them.
      std::string attr;
      if (base::Error err = name(attr)) return err;
      spaces();
      if (!at("=")) return fail("attribute " + attr + " has no value");
      ++pos_;
      spaces();
      if (pos_ >= in_.size() || (in_[pos_] != '"' && in_[pos_] != '\'')) return fail("unquoted attribute value");
      const char quote = in_[pos_++];
      // The value ends at the same kind of quote that opened it, so the other kind may appear
      // inside.
      const size_t end = in_.find(quote, pos_);
      if (end == std::string_view::npos) return fail("unexpected end of input");
      pos_ = end + 1;
    }
  }
  base::Error entity(std::string& out) {
    const size_t semi = in_.find(';', pos_);
    // At most 11 characters may stand between & and ;, which keeps a stray & from swallowing text
    // up to some distant semicolon.
    if (semi == std::string_view::npos || semi - pos_ > 12) return fail("invalid character entity");
    const std::string_view e = in_.substr(pos_ + 1, semi - pos_ - 1);
    pos_ = semi + 1;
    static constexpr std::pair<std::string_view, char> kNamed[] = {
        {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"apos", '\''}, {"quot", '"'}};
    for (const auto& [named, c] : kNamed) {
      if (e == named) {
        out.push_back(c);
        return {};
      }
    }
    if (e.size() >= 2 && e[0] == '#') {
      // "#x41" is read as hex: 4 * 16 + 1 = 65, the letter A; "#66" is decimal. Only a lower-case
      // x marks hex, so "#X41" fails at its X.
      const bool hex = e[1] == 'x';
      const std::string_view digits = e.substr(hex ? 2 : 1);
      uint32_t r = 0;
      if (digits.empty()) return fail("invalid character entity &" + std::string(e) + ";");
      for (char c : digits) {
        const int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                      : hex && std::isxdigit(static_cast<unsigned char>(c)) ? (std::tolower(c) - 'a' + 10)
                                                                            : -1;
        // The range is tested before each multiplication, so r stays below 0x1100000 and cannot
        // overflow 32 bits.
        if (d < 0 || r > 0x10ffff) return fail("invalid character entity &" + std::string(e) + ";");
        r = r * (hex ? 16 : 10) + static_cast<uint32_t>(d);
      }
      // Zero, values above the Unicode range and the surrogates 0xd800 to 0xdfff are not
      // characters XML can carry.
      if (r == 0 || r > 0x10ffff || (r >= 0xd800 && r < 0xe000)) {
        return fail("invalid character entity &" + std::string(e) + ";");
      }
      base::AppendRune(out, static_cast<char32_t>(r));
      return {};
    }
    return fail("invalid character entity &" + std::string(e) + ";");
  }
  // Text, comments and CDATA up to the next child element (its name in child) or the end tag of
  // parent (closed set); the text goes to text.
  base::Error content(std::string& text, std::string* child, bool& closed, const std::string& parent) {
    closed = false;
    while (pos_ < in_.size()) {
      const char c = in_[pos_];
      if (c == '&') {
        if (base::Error err = entity(text)) return err;
      } else if (c != '<') {
        text.push_back(c);
        ++pos_;
      } else if (at("<!--")) {
        if (base::Error err = skipPast("-->")) return err;
      } else if (at("<![CDATA[")) {
        pos_ += 9;
        const size_t end = in_.find("]]>", pos_);
        if (end == std::string_view::npos) return fail("unexpected end of input");
        // CDATA is copied as it stands, so & and < in it have no special meaning.
        text.append(in_.substr(pos_, end - pos_));
        pos_ = end + 3;
      } else if (at("<?")) {
        if (base::Error err = skipPast("?>")) return err;
      } else if (at("</")) {
        pos_ += 2;
        std::string tag;
        if (base::Error err = name(tag)) return err;
        spaces();
        if (!at(">")) return fail("expected > after the end tag");
        ++pos_;
        // An end tag must match the element being read, so "<Mode>x</s>" fails here.
        if (tag != parent) return fail("element <" + parent + "> closed by </" + tag + ">");
        closed = true;
        return {};
      } else {
        bool empty = false;
        std::string tag;
        if (base::Error err = startTag(tag, empty)) return err;
        if (child) {
          // The caller reads the child; an empty one is read here as having no text.
          *child = tag;
          // No end tag will follow an empty child, so the flag tells the next element call not to
          // look for one.
          if (empty) pending_empty_ = true;
          return {};
        }
        // A nested element is read to its end to keep the tags matched, but its text goes to a
        // string that is thrown away.
        if (!empty) {
          std::string nested;
          if (base::Error err = element(tag, nested)) return err;
        }
      }
    }
    return fail("unexpected end of input");
  }
  // The rest of an element whose start tag was read: its own text (nested elements' texts are
  // not part of it).
  base::Error element(const std::string& tag, std::string& text) {
    if (pending_empty_) {
      pending_empty_ = false;
      return {};
    }
    // element and content call each other once per nesting level, so this limit also bounds the
    // use of the stack. Depth 1 is a child of the root.
    if (++depth_ > kMaxDepth) return fail("elements nested too deep");
    bool closed = false;
    base::Error err = content(text, nullptr, closed, tag);
    --depth_;
    return err;
  }

  static constexpr int kMaxDepth = 100;
  // A view, not a copy: the document must outlive the reader. A reader serves one document, as
  // pos_ is never reset.
  std::string_view in_;
  size_t pos_ = 0;
  int depth_ = 0;
  bool pending_empty_ = false;
};

// The text is compared as it is, without trimming, so white space around a status makes it
// invalid.
base::Error statusOf(const std::string& text, Status& out) {
  Status s{text};
  if (!s.IsValid()) return base::Error::New(base::Sprintf("%+v is not a valid Status", text));
  out = std::move(s);
  return {};
}

// Surrounding white space is dropped, and an empty text counts as false. Only the listed spellings
// pass, so "yes" or "tRUE" is an error, and out is then left alone.
base::Error boolOf(const std::string& text, bool& out) {
  const std::string_view t = base::TrimSpace(text);
  if (t.empty() || t == "0" || t == "f" || t == "F" || t == "false" || t == "FALSE" || t == "False") {
    out = false;
  } else if (t == "1" || t == "t" || t == "T" || t == "true" || t == "TRUE" || t == "True") {
    out = true;
  } else {
    return base::Errorf("strconv.ParseBool: parsing %q: invalid syntax", std::string(t));
  }
  return {};
}

}  // namespace

base::Error DecodeXML(std::string_view body, BackendStateResponse& v) {
  // Fields are collected here and moved to v only after the whole document has been read, so a
  // failure leaves v unchanged. Fields that do not appear get their defaults, not v's earlier
  // values.
  BackendStateResponse got;
  reader r(body);
  base::Error err = r.Children([&got](const std::string& field, const std::string& text) -> base::Error {
    if (field == "Norvak") return statusOf(text, got.Norvak);
    if (field == "State") return statusOf(text, got.State);
    if (field == "IsPaused") return boolOf(text, got.IsPaused);
    // Names must match exactly, including case and any prefix, and unknown ones are ignored. If a
    // field is repeated, the last one counts.
    if (field == "Mode") got.Mode = text;
    if (field == "PauseError") got.PauseError = text;
    if (field == "PauseText") got.PauseText = text;
    return {};
  });
  if (err) return err;
  v = std::move(got);
  return {};
}

// Fails whatever the input, without reading it, and leaves the map as it was.
base::Error DecodeXML(std::string_view, std::map<std::string, base::json::Any>&) {
  return base::Error::New("xml: unsupported type: a map of settings");
}

// Fails for every event, even one without a body, since the type itself has no XML form.
base::Result<std::string> EncodeXML(const AnalyticsTrackRequest&) {
  return base::Error::New("xml: unsupported type: the body's map of properties");
}

}  // namespace norvak::worktable::client::norvakbackend
