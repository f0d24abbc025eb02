// Parsing input for the decoder: simdjson's DOM tape when simdjson accepts the text, else a tape
// of the same layout built here after Go's scanner accepted it (Go takes invalid UTF-8, lone
// surrogates, numbers out of range and deeper nesting, which simdjson refuses).
#include <simdjson.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/json.h"
#include "base/json_scan.h"

namespace norvak::base::json::detail {

namespace {

// Documents up to this size keep their buffers for the thread's next parse; larger ones free
// them when released, so that one huge document pins no memory.
constexpr size_t kRetainedDocumentSize = size_t{4} << 20;
constexpr uint64_t kPayloadMask = 0x00ffffffffffffffULL;

uint64_t Word(char type, uint64_t payload) { return (uint64_t{static_cast<uint8_t>(type)} << 56) | payload; }
char TypeOf(uint64_t word) { return static_cast<char>(word >> 56); }
bool IsNumberType(char type) { return type == 'l' || type == 'u' || type == 'd'; }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// What ends a number or literal in valid input.
bool EndsToken(char c) { return c == ',' || c == '}' || c == ']' || c == ':' || IsSpace(c); }

uint32_t Hex4(const char* s) {
  uint32_t r = 0;
  for (int i = 0; i < 4; i++) {
    char c = s[i];
    r <<= 4;
    if (c >= '0' && c <= '9') r |= c - '0';
    else if (c >= 'a' && c <= 'f') r |= c - 'a' + 10;
    else r |= c - 'A' + 10;
  }
  return r;
}

// Go's unquote of the valid string literal at s[i] (its opening quote) into out: escapes
// resolved, lone surrogates and invalid UTF-8 become U+FFFD. Returns the index past the literal.
size_t Unquote(std::string_view src, size_t i, std::string& out) {
  const char* s = src.data();
  size_t n = src.size();
  i++;
  for (;;) {
    size_t plain = i;
    while (s[i] != '"' && s[i] != '\\' && static_cast<unsigned char>(s[i]) < 0x80) i++;
    out.append(s + plain, i - plain);
    char c = s[i];
    if (c == '"') return i + 1;
    if (c == '\\') {
      char e = s[i + 1];
      i += 2;
      switch (e) {
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          uint32_t r = Hex4(s + i);
          i += 4;
          if (r >= 0xd800 && r < 0xe000) {
            uint32_t r2 = 0;
            if (r < 0xdc00 && s[i] == '\\' && s[i + 1] == 'u' && (r2 = Hex4(s + i + 2)) >= 0xdc00 && r2 < 0xe000) {
              r = 0x10000 + ((r - 0xd800) << 10) + (r2 - 0xdc00);
              i += 6;
            } else {
              r = 0xfffd;
            }
          }
          AppendRune(out, r);
          break;
        }
        default: out.push_back(e);
      }
      continue;
    }
    uint32_t r;
    size_t size = DecodeRune(reinterpret_cast<const unsigned char*>(s + i), n - i, r);
    if (size == 1) {
      AppendRune(out, 0xfffd);
    } else {
      out.append(s + i, size);
    }
    i += size;
  }
}

// A number literal's value as Go's ParseFloat gives it, infinite when out of range.
double NumberValue(std::string_view tok) {
  double d = 0;
  auto res = std::from_chars(tok.data(), tok.data() + tok.size(), d);
  if (res.ec == std::errc::result_out_of_range) {
    std::string copy(tok);
    d = std::strtod(copy.c_str(), nullptr);
  }
  return d;
}

}  // namespace

class Document {
 public:
  // Checks data as Go does unless known_valid, and parses it.
  Error Parse(std::string_view data, bool known_valid, bool simd = true) {
    src = data;
    if (simd && SimdParse(data)) {
      tape = parser_.doc.tape.get();
      strings = parser_.doc.string_buf.get();
      tape_end_ = tape[0] & kPayloadMask;
      positions_ready_ = false;
      return {};
    }
    if (!known_valid) NORVAK_RETURN_IF_ERROR(ScanValid(data));
    Build(data);
    tape = own_tape_.data();
    strings = reinterpret_cast<const uint8_t*>(own_strings_.data());
    positions_ready_ = true;
    return {};
  }

  Error Check(std::string_view data) {
    src = data;
    tape = nullptr;
    return SimdParse(data) ? Error() : ScanValid(data);
  }

  // Where the value at tape word t starts in the text.
  size_t Position(size_t t) {
    if (!positions_ready_) {
      // Should simdjson's index ever not line up with its tape, our own walk of the text gives
      // the same words (their layout depends on the structure alone) and their positions.
      if (!AlignPositions()) Build(src);
      positions_ready_ = true;
    }
    return positions_[t];
  }

  void Release() {
    if (src.size() > kRetainedDocumentSize) *this = Document();
    src = {};
    tape = nullptr;
    strings = nullptr;
  }

  std::string_view src;
  const uint64_t* tape = nullptr;
  const uint8_t* strings = nullptr;

 private:
  bool SimdParse(std::string_view data) {
    if (!padded_ || padded_capacity_ < data.size()) {
      padded_ = std::make_unique_for_overwrite<char[]>(data.size() + simdjson::SIMDJSON_PADDING);
      padded_capacity_ = data.size();
    }
    if (!data.empty()) std::memcpy(padded_.get(), data.data(), data.size());
    std::memset(padded_.get() + data.size(), 0, simdjson::SIMDJSON_PADDING);
    simdjson::dom::element root;
    return parser_.parse(padded_.get(), data.size(), false).get(root) == simdjson::SUCCESS;
  }

  // Positions from simdjson's structural index: every structural character but ',' and ':'
  // opens or closes a container or starts a scalar, one per tape value, in order.
  bool AlignPositions() {
    const auto& impl = *parser_.implementation;
    const uint32_t* index = impl.structural_indexes.get();
    positions_.assign(tape_end_ + 1, src.size());
    positions_[0] = 0;
    size_t t = 1;
    for (uint32_t j = 0; j < impl.n_structural_indexes; j++) {
      uint32_t at = index[j];
      if (at >= src.size()) return false;
      char c = src[at];
      if (c == ',' || c == ':') continue;
      if (t >= tape_end_) return false;
      char type = TypeOf(tape[t]);
      bool number = IsNumberType(type);
      if (number ? !(c == '-' || (c >= '0' && c <= '9')) : c != type) return false;
      positions_[t++] = at;
      if (number) positions_[t++] = at;
    }
    return t == tape_end_;
  }

  // Our own tape of text that Go's scanner accepted: simdjson's layout, Go's unescaping, and
  // numbers as int64, uint64, or a double that is infinite when out of range.
  void Build(std::string_view data) {
    own_tape_.clear();
    own_strings_.clear();
    positions_.clear();
    auto emit = [&](char type, uint64_t payload, size_t at) {
      own_tape_.push_back(Word(type, payload));
      positions_.push_back(at);
    };
    struct Open {
      size_t word;
      uint32_t count;
      bool object;
    };
    std::vector<Open> open;
    bool expect_key = false;
    auto count_value = [&] {
      if (!open.empty() && !open.back().object) open.back().count++;
    };
    emit('r', 0, 0);
    const char* s = data.data();
    size_t n = data.size();
    for (size_t i = 0; i < n;) {
      char c = s[i];
      switch (c) {
        case ',':
          expect_key = open.back().object;
          i++;
          break;
        case ':':
        case ' ':
        case '\t':
        case '\n':
        case '\r':
          i++;
          break;
        case '{':
        case '[':
          count_value();
          open.push_back({own_tape_.size(), 0, c == '{'});
          emit(c, 0, i);
          expect_key = c == '{';
          i++;
          break;
        case '}':
        case ']': {
          Open o = open.back();
          open.pop_back();
          emit(c, o.word, i);
          own_tape_[o.word] =
              Word(c == '}' ? '{' : '[', own_tape_.size() | (uint64_t{std::min<uint32_t>(o.count, 0xffffff)} << 32));
          expect_key = false;
          i++;
          break;
        }
        case '"': {
          if (expect_key) {
            open.back().count++;
            expect_key = false;
          } else {
            count_value();
          }
          size_t offset = own_strings_.size();
          own_strings_.append(sizeof(uint32_t), '\0');
          size_t at = i;
          i = Unquote(data, i, own_strings_);
          auto len = static_cast<uint32_t>(own_strings_.size() - offset - sizeof(uint32_t));
          std::memcpy(&own_strings_[offset], &len, sizeof len);
          own_strings_.push_back('\0');
          emit('"', offset, at);
          break;
        }
        case 't':
        case 'n':
          count_value();
          emit(c, 0, i);
          i += 4;
          break;
        case 'f':
          count_value();
          emit(c, 0, i);
          i += 5;
          break;
        default: {
          count_value();
          size_t at = i;
          while (i < n && !EndsToken(s[i])) i++;
          std::string_view tok = data.substr(at, i - at);
          uint64_t bits;
          char type = 'd';
          int64_t sn;
          uint64_t un;
          if (tok.find_first_of(".eE") == std::string_view::npos && ParseInt64(tok, sn)) {
            type = 'l';
            std::memcpy(&bits, &sn, sizeof bits);
          } else if (tok.find_first_of(".eE-") == std::string_view::npos && ParseUint64(tok, un)) {
            type = 'u';
            bits = un;
          } else {
            double d = NumberValue(tok);
            std::memcpy(&bits, &d, sizeof bits);
          }
          emit(type, 0, at);
          own_tape_.push_back(bits);
          positions_.push_back(at);
        }
      }
    }
    tape_end_ = own_tape_.size();
    own_tape_[0] = Word('r', tape_end_);
    emit('r', 0, n);
  }

  simdjson::dom::parser parser_;
  std::unique_ptr<char[]> padded_;
  size_t padded_capacity_ = 0;
  std::vector<uint64_t> own_tape_;
  std::string own_strings_;
  std::vector<size_t> positions_;
  bool positions_ready_ = false;
  size_t tape_end_ = 0;  // the closing root word
};

namespace {

// The documents of one thread: one per decode in progress (a codec's decode nests in another).
struct DocumentPool {
  std::vector<std::unique_ptr<Document>> docs;
  size_t used = 0;
};

thread_local DocumentPool pool;

}  // namespace

ParsedInput::ParsedInput() {
  if (pool.used == pool.docs.size()) pool.docs.push_back(std::make_unique<Document>());
  doc_ = pool.docs[pool.used++].get();
}

ParsedInput::~ParsedInput() {
  doc_->Release();
  pool.used--;
}

Error ParsedInput::Parse(std::string_view data, bool simd) { return doc_->Parse(data, false, simd); }

void ParsedInput::ParseValid(std::string_view data) { doc_->Parse(data, true).IgnoreError(); }

Error CheckValid(std::string_view data) {
  ParsedInput in;
  return in.doc().Check(data);
}

// ---- Reader ----

Reader::Reader(Document& d) : tape(d.tape), strings(d.strings), doc(&d) {}

bool Reader::FloatHere(int bits, double& out) const {
  if (bits == 32) return ParseFloat(Token(), 32, out);
  switch (Type()) {
    case 'l': {
      int64_t n;
      std::memcpy(&n, &tape[t + 1], sizeof n);
      // simdjson reads "-0" as the integer 0; Go's float is negative zero.
      out = n == 0 && doc->src[doc->Position(t)] == '-' ? -0.0 : static_cast<double>(n);
      return true;
    }
    case 'u': {
      uint64_t n;
      std::memcpy(&n, &tape[t + 1], sizeof n);
      out = static_cast<double>(n);
      return true;
    }
    default:
      std::memcpy(&out, &tape[t + 1], sizeof out);
      return !std::isinf(out);
  }
}

std::string_view Reader::Token() const {
  std::string_view s = doc->src;
  size_t at = doc->Position(t);
  size_t end = at;
  if (s[at] == '"') {
    for (end++; s[end] != '"'; end += s[end] == '\\' ? 2 : 1) {
    }
    end++;
  } else {
    while (end < s.size() && !EndsToken(s[end])) end++;
  }
  return s.substr(at, end - at);
}

std::string_view Reader::RawValue() {
  std::string_view raw;
  char c = Type();
  if (c == '{' || c == '[') {
    size_t at = doc->Position(t);
    raw = doc->src.substr(at, doc->Position(After() - 1) + 1 - at);
  } else {
    raw = Token();
  }
  Skip();
  return raw;
}

}  // namespace norvak::base::json::detail

namespace norvak::base::json {

bool Valid(std::string_view data) { return detail::CheckValid(data).ok(); }

}  // namespace norvak::base::json
