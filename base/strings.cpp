/*
 * Text helpers built around one UTF-8 decoder, with quoting, base64, hex and MD5 output beside
 * them. DecodeRune reads the sequence at the front of a view. The functions that walk runes take
 * its size, drop that many bytes and repeat until the view is empty, and AppendRune turns changed
 * runes back into bytes. An invalid byte comes back as kRuneError with size 1, while a genuine
 * U+FFFD has size 3, so callers that must tell them apart test both fields. The trim functions
 * return views into their argument, so its storage must outlive the result. Nothing here keeps
 * mutable state between calls.
 */
#include "base/strings.h"

// The plain MD5 routines are deprecated but kept by the library; they run without its providers.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>

namespace norvak::base {

// Size is 0 only for empty input, so a loop guarded by !s.empty() moves forward at every step. A
// bad sequence costs one byte, however many bytes its lead announced, and decoding resumes at the
// next byte.
DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  // The bounds test comes before the read, so a sequence cut off by the end of s fails here
  // instead of reading past it.
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  // Leads 0xC0 and 0xC1 are left out because they could only encode values below 0x80 in two
  // bytes. Example: C3 A9 gives 0x03 << 6 | 0x29 = 0xE9.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return {kRuneError, 1};
    return {static_cast<char32_t>((c0 & 0x1F) << 6 | (b(1) & 0x3F)), 2};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return {kRuneError, 1};
    // Overlong forms and surrogates are invalid.
    if ((c0 == 0xE0 && b(1) < 0xA0) || (c0 == 0xED && b(1) > 0x9F)) return {kRuneError, 1};
    return {static_cast<char32_t>((c0 & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F)), 3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return {kRuneError, 1};
    // After F0, a second byte below 0x90 would be an overlong form of a value under 0x10000. After
    // F4, one above 0x8F would pass kMaxRune.
    if ((c0 == 0xF0 && b(1) < 0x90) || (c0 == 0xF4 && b(1) > 0x8F)) return {kRuneError, 1};
    return {static_cast<char32_t>((c0 & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F)),
            4};
  }
  // Reached by stray continuation bytes and by leads that can't start a valid sequence: 0x80 to
  // 0xC1 and 0xF5 to 0xFF.
  return {kRuneError, 1};
}

void AppendRune(std::string& out, char32_t r) {
  // Replacing first means the branches below see only encodable values; the replacement itself
  // takes the three-byte branch.
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    // Example: 0x20AC gives E0 | 2, 80 | 0x02 and 80 | 0x2C, that is E2 82 AC.
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Each invalid byte counts as one rune, so the result is never larger than s.size().
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(DecodeRune(s).size);
    ++n;
  }
  return n;
}

bool ValidUTF8(std::string_view s) {
  constexpr uint64_t kHighBits = 0x8080808080808080ull;
  size_t i = 0;
  while (i < s.size()) {
    // Most text is ASCII: eight bytes at a time while no byte has its high bit.
    uint64_t word = 0;
    // The size test must stay first: it keeps memcpy inside the text. memcpy also allows i to be
    // unaligned. A word holding any high bit falls through to the single steps below, and the word
    // test is tried again from the new i.
    if (i + 8 <= s.size() && (std::memcpy(&word, s.data() + i, 8), (word & kHighBits) == 0)) {
      i += 8;
      continue;
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const auto d = DecodeRune(s.substr(i));
    // Both fields are needed: a U+FFFD properly encoded in the text has size 3 and is valid.
    if (d.rune == kRuneError && d.size == 1) return false;
    i += d.size;
  }
  return true;
}

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// High digit first, so 0x0A gives "0a". Taking an unsigned char keeps both table indexes within 0
// to 15.
void AppendHexByte(std::string& out, unsigned char c) {
  out += kLowerHex[c >> 4];
  out += kLowerHex[c & 0xF];
}

// strconv's appendEscapedRune.
void AppendEscapedRune(std::string& out, char32_t r, char quote, bool ascii_only) {
  // This comes before the printable tests, which would otherwise write the delimiter or a
  // backslash bare and make the quoted text ambiguous. Only the active quote is escaped: a single
  // quote inside a double-quoted string stays as it is.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    AppendRune(out, r);
    return;
  }
  if (ascii_only) {
    if (r < 0x80 && IsPrint(r)) {
      out += static_cast<char>(r);
      return;
    }
  } else if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    AppendHexByte(out, static_cast<unsigned char>(r));
    return;
  }
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  int digits = r < 0x10000 ? 4 : 8;
  out += r < 0x10000 ? "\\u" : "\\U";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kLowerHex[(r >> shift) & 0xF];
}

std::string QuoteWith(std::string_view s, char quote, bool ascii_only) {
  std::string out;
  // Exact when nothing needs escaping; the two extra bytes are the quotes, and escapes make the
  // string grow.
  out.reserve(s.size() + 2);
  out += quote;
  while (!s.empty()) {
    auto d = DecodeRune(s);
    // An invalid byte is written from s[0], not from the decoded rune, so its value survives in
    // the output. A real U+FFFD has size 3 and goes the other way.
    if (d.size == 1 && d.rune == kRuneError) {
      out += "\\x";
      AppendHexByte(out, static_cast<unsigned char>(s[0]));
    } else {
      AppendEscapedRune(out, d.rune, quote, ascii_only);
    }
    s.remove_prefix(d.size);
  }
  out += quote;
  return out;
}

std::string QuoteRuneWith(char32_t r, bool ascii_only) {
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  std::string out = "'";
  AppendEscapedRune(out, r, '\'', ascii_only);
  out += '\'';
  return out;
}

// Decodes, maps and encodes again rune by rune. An invalid byte reaches f as kRuneError, so one
// input byte can become three and the reserved size is only a first estimate.
template <typename F>
std::string MapRunes(std::string_view s, F f) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto d = DecodeRune(s);
    AppendRune(out, f(d.rune));
    s.remove_prefix(d.size);
  }
  return out;
}

// Linear in the cutset, and false for an empty one. An invalid byte in the cutset decodes to
// kRuneError and so matches any rune that decoded to the same value.
bool InCutset(char32_t r, std::string_view cutset) {
  while (!cutset.empty()) {
    auto d = DecodeRune(cutset);
    if (d.rune == r) return true;
    cutset.remove_prefix(d.size);
  }
  return false;
}

// The start of the last UTF-8 sequence of s (Go's utf8.DecodeLastRuneInString).
DecodedRune DecodeLastRune(std::string_view s) {
  // s must not be empty, or the subtraction wraps around; both callers check this in their loop
  // condition.
  size_t start = s.size() - 1;
  // A sequence has at most four bytes, so the backward search over continuation bytes never needs
  // to go further than that.
  size_t lim = s.size() >= 4 ? s.size() - 4 : 0;
  while (start > lim && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  auto d = DecodeRune(s.substr(start));
  // The sequence found must end exactly where s ends. In "a\x80" the search stops at 'a', whose
  // size 1 leaves a byte over, so the last byte is reported as invalid on its own.
  if (start + d.size != s.size()) return {kRuneError, 1};
  return d;
}

// Go's explode: one part per UTF-8 sequence, the last part holding the rest when n is reached.
std::vector<std::string> Explode(std::string_view s, int n) {
  std::vector<std::string> out;
  while (!s.empty()) {
    // With n = 2, "abc" yields "a", and then the remaining "bc" goes in whole. A negative n never
    // stops early.
    if (n > 0 && static_cast<int>(out.size()) == n - 1) {
      out.emplace_back(s);
      break;
    }
    size_t size = DecodeRune(s).size;
    out.emplace_back(s.substr(0, size));
    s.remove_prefix(size);
  }
  return out;
}

}  // namespace

std::string Quote(std::string_view s) { return QuoteWith(s, '"', false); }
std::string QuoteToASCII(std::string_view s) { return QuoteWith(s, '"', true); }
std::string QuoteRune(char32_t r) { return QuoteRuneWith(r, false); }
std::string QuoteRuneToASCII(char32_t r) { return QuoteRuneWith(r, true); }

bool CanBackquote(std::string_view s) {
  while (!s.empty()) {
    auto d = DecodeRune(s);
    // A multi-byte rune is refused only if it is U+FEFF. The kRuneError test sits in the one-byte
    // branch so that a properly encoded U+FFFD is still accepted.
    if (d.size > 1) {
      if (d.rune == 0xFEFF) return false;
    } else {
      if (d.rune == kRuneError) return false;
      if ((d.rune < ' ' && d.rune != '\t') || d.rune == '`' || d.rune == 0x7F) return false;
    }
    s.remove_prefix(d.size);
  }
  return true;
}

std::string ToLower(std::string_view s) { return MapRunes(s, ToLowerRune); }
std::string ToUpper(std::string_view s) { return MapRunes(s, ToUpperRune); }

// Compares rune by rune, not byte by byte, since two case forms may differ in encoded length.
// Invalid bytes decode to the same rune and therefore compare equal.
bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    auto da = DecodeRune(a);
    auto db = DecodeRune(b);
    a.remove_prefix(da.size);
    b.remove_prefix(db.size);
    if (da.rune == db.rune) continue;
    if (ToLowerRune(da.rune) == ToLowerRune(db.rune) || ToUpperRune(da.rune) == ToUpperRune(db.rune)) continue;
    // Catches forms that share neither a lower nor an upper case directly. U+03F4 and U+03D1 are
    // such a pair: going to upper and then to lower brings both to U+03B8.
    if (ToLowerRune(ToUpperRune(da.rune)) == ToLowerRune(ToUpperRune(db.rune))) continue;
    return false;
  }
  // If one side still has runes, it is longer and the two differ.
  return a.empty() && b.empty();
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) { return SplitN(s, sep, -1); }

std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int n) {
  if (n == 0) return {};
  // An empty separator can't go through the loop below: find would match at 0 each time and
  // nothing would be removed.
  if (sep.empty()) return Explode(s, n);
  std::vector<std::string> out;
  // Stops one part short of n to leave room for the remainder. With n = 1 the loop never runs and
  // s comes back whole.
  while (n < 0 || static_cast<int>(out.size()) < n - 1) {
    size_t m = s.find(sep);
    if (m == std::string_view::npos) break;
    out.emplace_back(s.substr(0, m));
    s.remove_prefix(m + sep.size());
  }
  // The remainder is added even when empty, so "a," gives "a" and "", and "" gives one empty part.
  out.emplace_back(s);
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  // The byte offset where the current field began, or npos while between fields.
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    auto d = DecodeRune(s.substr(i));
    bool space = !(d.size == 1 && d.rune == kRuneError) && IsSpace(d.rune);
    if (space && start != std::string_view::npos) {
      out.emplace_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += d.size;
  }
  // A field that runs to the end of s has no white space after it to close it in the loop.
  if (start != std::string_view::npos) out.emplace_back(s.substr(start));
  return out;
}

std::string_view TrimLeft(std::string_view s, std::string_view cutset) {
  while (!s.empty()) {
    auto d = DecodeRune(s);
    if (!InCutset(d.rune, cutset)) break;
    s.remove_prefix(d.size);
  }
  return s;
}

std::string_view TrimRight(std::string_view s, std::string_view cutset) {
  while (!s.empty()) {
    auto d = DecodeLastRune(s);
    if (!InCutset(d.rune, cutset)) break;
    s.remove_suffix(d.size);
  }
  return s;
}

// Either order gives the same result; if every rune is in the cutset, TrimLeft leaves an empty
// view and TrimRight returns at once.
std::string_view Trim(std::string_view s, std::string_view cutset) { return TrimRight(TrimLeft(s, cutset), cutset); }

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    auto d = DecodeRune(s);
    if ((d.size == 1 && d.rune == kRuneError) || !IsSpace(d.rune)) break;
    s.remove_prefix(d.size);
  }
  while (!s.empty()) {
    auto d = DecodeLastRune(s);
    if ((d.size == 1 && d.rune == kRuneError) || !IsSpace(d.rune)) break;
    s.remove_suffix(d.size);
  }
  return s;
}

std::string_view TrimPrefix(std::string_view s, std::string_view prefix) {
  if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}

std::string_view TrimSuffix(std::string_view s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return s;
}

std::string ReplaceAll(std::string_view s, std::string_view old_text, std::string_view new_text) {
  std::string out;
  // Handled apart because find with an empty text matches without consuming anything, and the loop
  // further down would not end.
  if (old_text.empty()) {
    // As Go: the replacement goes before every UTF-8 sequence and at the end.
    out += new_text;
    while (!s.empty()) {
      size_t size = DecodeRune(s).size;
      out += s.substr(0, size);
      out += new_text;
      s.remove_prefix(size);
    }
    return out;
  }
  while (true) {
    size_t m = s.find(old_text);
    if (m == std::string_view::npos) break;
    out += s.substr(0, m);
    out += new_text;
    // The search resumes after the match in the source, so inserted text is never searched again
    // and matches don't overlap: "aaa" with "aa" replaced by "b" gives "ba".
    s.remove_prefix(m + old_text.size());
  }
  out += s;
  return out;
}

namespace {
constexpr char kBase64Chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps each alphabet character to its value 0 to 63 and leaves 0xFF for all other bytes. Padding
// and newlines are also 0xFF, so the decoder sorts them out afterwards.
constexpr std::array<uint8_t, 256> Base64DecodeMap() {
  std::array<uint8_t, 256> m{};
  for (auto& v : m) v = 0xFF;
  for (int i = 0; i < 64; ++i) m[static_cast<unsigned char>(kBase64Chars[i])] = static_cast<uint8_t>(i);
  return m;
}
constexpr auto kBase64Decode = Base64DecodeMap();

Error CorruptInput(size_t at) { return Error::New("illegal base64 data at input byte " + std::to_string(at)); }

bool IsNewline(char c) { return c == '\n' || c == '\r'; }
}  // namespace

// Only the two characters that differ between the alphabets are swapped, so length and padding are
// those of Base64Encode.
std::string Base64URLEncode(std::string_view data) {
  std::string out = Base64Encode(data);
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::string Base64Encode(std::string_view data) {
  std::string out;
  // Rounds up to whole groups of three: 3 bytes need 4 characters, 4 bytes need 8.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    // "abc" packs to 0x616263, whose six-bit pieces 24, 22, 9 and 35 give "YWJj".
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (int shift = 18; shift >= 0; shift -= 6) out += kBase64Chars[(v >> shift) & 0x3F];
  }
  size_t rest = data.size() - i;
  // One or two bytes remain and the absent ones count as zero. For "a", v is 0x610000: the pieces
  // 24 and 16 give "YQ", then two padding characters.
  if (rest > 0) {
    uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out += kBase64Chars[(v >> 18) & 0x3F];
    out += kBase64Chars[(v >> 12) & 0x3F];
    out += rest == 2 ? kBase64Chars[(v >> 6) & 0x3F] : '=';
    out += '=';
  }
  return out;
}

// Go's Encoding.decodeQuantum, so the offsets in errors match Go's.
Result<std::string> Base64Decode(std::string_view src) {
  std::string out;
  size_t si = 0;
  while (si < src.size()) {
    uint8_t dbuf[4] = {0, 0, 0, 0};
    int dlen = 4;
    Error trailing;
    for (int j = 0; j < 4; ++j) {
      if (si == src.size()) {
        // Running out of input is fine only between groups of four, including after trailing
        // newlines.
        if (j == 0) return out;
        return CorruptInput(si - j);
      }
      char in = src[si++];
      uint8_t v = kBase64Decode[static_cast<unsigned char>(in)];
      if (v != 0xFF) {
        dbuf[j] = v;
        continue;
      }
      if (IsNewline(in)) {
        // Cancels the loop's ++j, so a newline takes up no place in the group.
        --j;
        continue;
      }
      if (in != '=') return CorruptInput(si - 1);
      // At least two symbols are needed to make one byte, so padding can't come earlier.
      if (j < 2) return CorruptInput(si - 1);
      // After two symbols a second '=' must follow, possibly with newlines between. After three
      // symbols one '=' is enough.
      if (j == 2) {
        while (si < src.size() && IsNewline(src[si])) ++si;
        if (si == src.size()) return CorruptInput(src.size());
        if (src[si] != '=') return CorruptInput(si - 1);
        ++si;
      }
      while (si < src.size() && IsNewline(src[si])) ++si;
      // Padding ends the data, so anything but newlines after it is an error, as in "YQ==YQ==" at
      // byte 4.
      if (si < src.size()) trailing = CorruptInput(si);
      dlen = j;
      break;
    }
    uint32_t val = uint32_t{dbuf[0]} << 18 | uint32_t{dbuf[1]} << 12 | uint32_t{dbuf[2]} << 6 | dbuf[3];
    char bytes[3] = {static_cast<char>(val >> 16), static_cast<char>(val >> 8), static_cast<char>(val)};
    // Four symbols give three bytes, three give two and two give one. For "YQ==", val is 0x610000
    // and only 0x61 is kept; unused low bits are dropped unchecked.
    out.append(bytes, dlen - 1);
    if (trailing) return trailing;
  }
  return out;
}

std::string HexEncode(std::string_view data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (char c : data) AppendHexByte(out, static_cast<unsigned char>(c));
  return out;
}

std::string MD5Hex(std::string_view data) {
  // The plain digest routines need none of the library's provider set-up, which costs more
  // than a millisecond the first time and is otherwise not needed before the first request.
  unsigned char digest[MD5_DIGEST_LENGTH];
  MD5_CTX ctx;
  // Init, Update and Final must run in this order on the same context. The digest may contain zero
  // bytes, so its length is passed on explicitly.
  MD5_Init(&ctx);
  MD5_Update(&ctx, data.data(), data.size());
  MD5_Final(digest, &ctx);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace norvak::base
