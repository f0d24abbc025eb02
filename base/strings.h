// Small helpers with the behaviour of Go's strings, strconv, unicode/utf8 and encoding packages.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace norvak::base {

// ---- UTF-8 (Go's unicode/utf8) ----
inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;
struct DecodedRune {
  char32_t rune;
  size_t size;  // bytes consumed; 1 for an invalid byte (rune is then kRuneError), 0 at end
};
// Go's utf8.DecodeRuneInString.
DecodedRune DecodeRune(std::string_view s);
// Appends r; invalid runes (surrogates, > kMaxRune) become U+FFFD.
void AppendRune(std::string& out, char32_t r);
size_t RuneCount(std::string_view s);
bool ValidUTF8(std::string_view s);
// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(char32_t r);
// Go's unicode.IsLetter (category L) and unicode.IsDigit (category Nd).
bool IsLetter(char32_t r);
bool IsDigit(char32_t r);

// ---- strconv quoting ----
// Go's strconv.Quote: escapes \a\b\f\n\r\t\v, \xNN for invalid bytes and control bytes,
// \u/\U for other non-printable runes; keeps printable Unicode.
std::string Quote(std::string_view s);
// Go's strconv.QuoteToASCII: every non-ASCII rune escaped.
std::string QuoteToASCII(std::string_view s);
// Go's strconv.QuoteRune / QuoteRuneToASCII.
std::string QuoteRune(char32_t r);
std::string QuoteRuneToASCII(char32_t r);
// Go's strconv.CanBackquote.
bool CanBackquote(std::string_view s);

// ---- strings ----
// Go's unicode.ToLower / ToUpper (simple one-rune mappings).
char32_t ToLowerRune(char32_t r);
char32_t ToUpperRune(char32_t r);
// Go's strings.ToLower / ToUpper (invalid bytes become U+FFFD, as Go's strings.Map does).
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// Go's strings.EqualFold (simple case folding).
bool EqualFold(std::string_view a, std::string_view b);
inline bool HasPrefix(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
inline bool HasSuffix(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }
inline bool Contains(std::string_view s, std::string_view sub) { return s.find(sub) != std::string_view::npos; }
// Go's strings.Split: an empty separator splits into UTF-8 sequences; "" splits into [""].
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// Go's strings.SplitN: n < 0 all, n == 0 none, otherwise at most n parts.
std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int n);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
// The pieces one after another. Preferred over "literal" + std::string, which GCC 12 misreads
// as an overlapping copy (-Wrestrict) once optimised.
inline std::string Concat(std::initializer_list<std::string_view> pieces) {
  size_t n = 0;
  for (auto p : pieces) n += p.size();
  std::string out;
  out.reserve(n);
  for (auto p : pieces) out.append(p);
  return out;
}
// Go's strings.Fields: split around runs of Unicode white space.
std::vector<std::string> Fields(std::string_view s);
// Go's strings.TrimSpace (Unicode white space).
std::string_view TrimSpace(std::string_view s);
// Go's strings.Trim / TrimLeft / TrimRight: cutset is a set of runes.
std::string_view Trim(std::string_view s, std::string_view cutset);
std::string_view TrimLeft(std::string_view s, std::string_view cutset);
std::string_view TrimRight(std::string_view s, std::string_view cutset);
// Go's strings.TrimPrefix / TrimSuffix.
std::string_view TrimPrefix(std::string_view s, std::string_view prefix);
std::string_view TrimSuffix(std::string_view s, std::string_view suffix);
// Go's strings.ReplaceAll (an empty old inserts new around every rune).
std::string ReplaceAll(std::string_view s, std::string_view old_text, std::string_view new_text);
// Go's unicode.IsSpace.
bool IsSpace(char32_t r);

// ---- encodings ----
std::string Base64Encode(std::string_view data);  // standard alphabet, padded
std::string Base64URLEncode(std::string_view data);  // URL-safe alphabet, padded
// Go's base64.StdEncoding.DecodeString, with its error text
// ("illegal base64 data at input byte N").
Result<std::string> Base64Decode(std::string_view text);
std::string HexEncode(std::string_view data);  // lower case
std::string MD5Hex(std::string_view data);

}  // namespace norvak::base
