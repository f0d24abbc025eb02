/*
 * Cuts the data to its first 512 bytes, finds where leading whitespace ends, and tries a table of
 * signatures in order until one matches. Each entry names its way of comparing: plain bytes, bytes
 * under a mask, an HTML tag, an MP4 header or a scan for binary bytes. The table is built on first
 * use and only read afterwards.
 */
#include "base/sniff.h"

#include <cctype>
#include <vector>

namespace norvak::base {

namespace {

bool isWS(unsigned char b) { return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' '; }
bool isTT(unsigned char b) { return b == ' ' || b == '>'; }

// How one media type is recognised. mask and skipWS are read for Masked alone, and mask must then
// be as long as pat; HTML and Text start after the whitespace regardless, Exact and MP4 at byte 0.
struct sig {
  enum Kind { Exact, Masked, HTML, MP4, Text } kind;
  std::string_view pat;
  std::string_view mask;
  bool skipWS;
  const char* ct;
};

using namespace std::string_view_literals;

// In Go's order: the first that matches wins.
const std::vector<sig>& signatures() {
  // The sv suffix keeps patterns with zero bytes at full length. A literal is split where the next
  // letter is a hex digit, as before "AIFF", or the escape would take in the A. Text stands last
  // because it would also accept "%PDF-1.7".
  static const std::vector<sig> s = {
      {sig::HTML, "<!DOCTYPE HTML"sv, {}, true, "text/html; charset=utf-8"},
      {sig::HTML, "<HTML"sv, {}, true, "text/html; charset=utf-8"},
      {sig::HTML, "<HEAD"sv, {}, true, "text/html; charset=utf-8"},
      {sig::HTML, "<SCRIPT"sv, {}, true, "text/html; charset=utf-8"},
      {sig::HTML, "<IFRAME"sv, {}, true, "text/html; charset=utf-8"},
      {sig::HTML, "<H1"sv, {}, true, "text/html; charset=utf-8"},
      {sig::HTML, "<DIV"sv, {}, true, "text/html; charset=utf-8"},
      {sig::HTML, "<FONT"sv, {}, true, "text/html; charset=utf-8"},
      {sig::HTML, "<TABLE"sv, {}, true, "text/html; charset=utf-8"},
      {sig::HTML, "<A"sv, {}, true, "text/html; charset=utf-8"},
      {sig::HTML, "<STYLE"sv, {}, true, "text/html; charset=utf-8"},
      {sig::HTML, "<TITLE"sv, {}, true, "text/html; charset=utf-8"},
      {sig::HTML, "<B"sv, {}, true, "text/html; charset=utf-8"},
      {sig::HTML, "<BODY"sv, {}, true, "text/html; charset=utf-8"},
      {sig::HTML, "<BR"sv, {}, true, "text/html; charset=utf-8"},
      {sig::HTML, "<P"sv, {}, true, "text/html; charset=utf-8"},
      {sig::HTML, "<!--"sv, {}, true, "text/html; charset=utf-8"},
      {sig::Masked, "<?xml"sv, "\xFF\xFF\xFF\xFF\xFF"sv, true, "text/xml; charset=utf-8"},
      {sig::Exact, "%PDF-"sv, {}, false, "application/pdf"},
      {sig::Exact, "%!PS-Adobe-"sv, {}, false, "application/postscript"},
      {sig::Masked, "\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, "text/plain; charset=utf-16be"},
      {sig::Masked, "\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, "text/plain; charset=utf-16le"},
      {sig::Masked, "\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, false, "text/plain; charset=utf-8"},
      {sig::Exact, "\x00\x00\x01\x00"sv, {}, false, "image/x-icon"},
      {sig::Exact, "\x00\x00\x02\x00"sv, {}, false, "image/x-icon"},
      {sig::Exact, "BM"sv, {}, false, "image/bmp"},
      {sig::Exact, "GIF87a"sv, {}, false, "image/gif"},
      {sig::Exact, "GIF89a"sv, {}, false, "image/gif"},
      {sig::Masked, "RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, false,
       "image/webp"},
      {sig::Exact, "\x89PNG\x0D\x0A\x1A\x0A"sv, {}, false, "image/png"},
      {sig::Exact, "\xFF\xD8\xFF"sv, {}, false, "image/jpeg"},
      {sig::Masked, "FORM\x00\x00\x00\x00" "AIFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false,
       "audio/aiff"},
      {sig::Masked, "ID3"sv, "\xFF\xFF\xFF"sv, false, "audio/mpeg"},
      {sig::Masked, "OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, false, "application/ogg"},
      {sig::Masked, "MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "audio/midi"},
      {sig::Masked, "RIFF\x00\x00\x00\x00" "AVI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false,
       "video/avi"},
      {sig::Masked, "RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false,
       "audio/wave"},
      {sig::MP4, {}, {}, false, "video/mp4"},
      {sig::Exact, "\x1A\x45\xDF\xA3"sv, {}, false, "video/webm"},
      {sig::Masked, "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
                    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
       "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
       "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
       false, "application/vnd.ms-fontobject"},
      {sig::Exact, "\x00\x01\x00\x00"sv, {}, false, "font/ttf"},
      {sig::Exact, "OTTO"sv, {}, false, "font/otf"},
      {sig::Exact, "ttcf"sv, {}, false, "font/collection"},
      {sig::Exact, "wOFF"sv, {}, false, "font/woff"},
      {sig::Exact, "wOF2"sv, {}, false, "font/woff2"},
      {sig::Exact, "\x1F\x8B\x08"sv, {}, false, "application/x-gzip"},
      {sig::Exact, "PK\x03\x04"sv, {}, false, "application/zip"},
      {sig::Exact, "Rar!\x1A\x07\x00"sv, {}, false, "application/x-rar-compressed"},
      {sig::Exact, "Rar!\x1A\x07\x01\x00"sv, {}, false, "application/x-rar-compressed"},
      {sig::Exact, "\x00\x61\x73\x6D"sv, {}, false, "application/wasm"},
      {sig::Text, {}, {}, false, "text/plain; charset=utf-8"},
  };
  return s;
}

// firstNonWS must not exceed data.size(), or substr throws; for empty or all-blank data it equals
// the size and gives an empty view.
bool matches(const sig& s, std::string_view data, size_t firstNonWS) {
  switch (s.kind) {
    case sig::Exact:
      // substr clamps to the data, so input shorter than the pattern compares unequal.
      return data.substr(0, s.pat.size()) == s.pat;
    case sig::Masked: {
      std::string_view d = s.skipWS ? data.substr(firstNonWS) : data;
      if (d.size() < s.pat.size()) return false;
      for (size_t i = 0; i < s.pat.size(); i++) {
        // Only the data is masked, so pat must hold zero wherever mask does; that lets the four
        // bytes after RIFF be anything.
        if ((static_cast<unsigned char>(d[i]) & static_cast<unsigned char>(s.mask[i])) !=
            static_cast<unsigned char>(s.pat[i])) {
          return false;
        }
      }
      return true;
    }
    case sig::HTML: {
      std::string_view d = data.substr(firstNonWS);
      // One byte more than the pattern is needed, for the terminator: "<html" with nothing after
      // it does not match.
      if (d.size() < s.pat.size() + 1) return false;
      for (size_t i = 0; i < s.pat.size(); i++) {
        unsigned char b = static_cast<unsigned char>(d[i]), p = static_cast<unsigned char>(s.pat[i]);
        // Clearing bit 0x20 makes a letter upper case: 'h' 0x68 becomes 'H' 0x48. Other pattern
        // bytes, such as '<' and '1', must match exactly.
        if (p >= 'A' && p <= 'Z') b &= 0xDF;
        if (b != p) return false;
      }
      // Keeps "<B" from claiming "<BODY>", where the byte after the pattern is 'O'.
      return isTT(static_cast<unsigned char>(d[s.pat.size()]));
    }
    case sig::MP4: {
      if (data.size() < 12) return false;
      auto u = [&](size_t i) { return static_cast<unsigned char>(data[i]); };
      // Big-endian: 00 00 00 18 gives 24. Widening to size_t first keeps a top byte of 0x80 or
      // more from overflowing int.
      size_t boxSize = size_t(u(0)) << 24 | size_t(u(1)) << 16 | size_t(u(2)) << 8 | u(3);
      // The whole box must lie in the data, already cut to 512 bytes; this also keeps st within
      // bounds in the loop below.
      if (data.size() < boxSize || boxSize % 4 != 0) return false;
      if (data.substr(4, 4) != "ftyp") return false;
      for (size_t st = 8; st < boxSize; st += 4) {
        if (st == 12) continue;  // the minor version
        if (data.substr(st, 3) == "mp4") return true;
      }
      return false;
    }
    case sig::Text:
      for (size_t i = firstNonWS; i < data.size(); i++) {
        unsigned char b = static_cast<unsigned char>(data[i]);
        // Tab, newline, form feed, carriage return and escape (0x1B) pass, as do all bytes from
        // 0x20 up, so UTF-8 is accepted without being validated.
        if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) return false;
      }
      // Empty input gets here without a loop step and so counts as text.
      return true;
  }
  return false;
}

}  // namespace

std::string DetectContentType(std::string_view data) {
  if (data.size() > 512) data = data.substr(0, 512);
  size_t firstNonWS = 0;
  while (firstNonWS < data.size() && isWS(static_cast<unsigned char>(data[firstNonWS]))) firstNonWS++;
  for (const auto& s : signatures()) {
    if (matches(s, data, firstNonWS)) return s.ct;
  }
  // Reached only when the data holds a control byte that the Text entry rejects.
  return "application/octet-stream";
}

}  // namespace norvak::base
