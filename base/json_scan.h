// Go's JSON scanner: a byte-at-a-time state machine whose error texts are Go's. It gives the
// verdict on input that simdjson refuses, and finds where one value of a stream ends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace norvak::base::json::detail {

class Scanner {
 public:
  enum Op {
    kContinue,
    kBeginLiteral,
    kBeginObject,
    kObjectKey,
    kObjectValue,
    kEndObject,
    kBeginArray,
    kArrayValue,
    kEndArray,
    kSkipSpace,
    kEnd,
    kError,
  };

  // offset: how many bytes of the input came before the first byte this scanner sees.
  explicit Scanner(int64_t offset = 0) : bytes_(offset) { Reset(); }
  void Reset();
  // Feeds the next byte of the input.
  Op Step(unsigned char c) {
    bytes_++;
    return Advance(c);
  }
  // Whether the value has ended, told by a space that is not part of the input.
  bool EndsHere() { return Advance(' ') == kEnd; }
  // Called at the end of input: kEnd when a whole value was seen, else kError.
  Op Eof();
  // From s[i], the index of the first byte that needs a Step: inside a string, plain bytes are
  // passed over (and counted) without one.
  size_t SkipPlainString(std::string_view s, size_t i);
  const Error& err() const { return err_; }
  bool end_top() const { return end_top_; }

 private:
  enum State : uint8_t {
    kBeginValueOrEmpty,
    kBeginValue,
    kBeginStringOrEmpty,
    kBeginString,
    kEndValue,
    kEndTop,
    kInString,
    kInStringEsc,
    kInStringEscU,
    kInStringEscU1,
    kInStringEscU12,
    kInStringEscU123,
    kNeg,
    k1,
    k0,
    kDot,
    kDot0,
    kE,
    kESign,
    kE0,
    kT,
    kTr,
    kTru,
    kF,
    kFa,
    kFal,
    kFals,
    kN,
    kNu,
    kNul,
    kErrorState,
  };
  enum Parse : uint8_t { kParseObjectKey, kParseObjectValue, kParseArrayValue };

  Op Advance(unsigned char c);
  Op Fail(unsigned char c, std::string_view context);
  Op FailWith(std::string message);
  Op Push(Parse p);
  Op BeginValue(unsigned char c);
  Op EndValue(unsigned char c);
  Op AfterZero(unsigned char c);

  State state_ = kBeginValue;
  std::vector<Parse> parse_;
  bool end_top_ = false;
  int64_t bytes_;
  Error err_;
};

// Go's checkValid by the byte-at-a-time scanner alone (CheckValid and the decoder's parse ask
// simdjson first and come here only for input it refuses).
Error ScanValid(std::string_view data);

// Go's quoteChar: how a byte is shown in a syntax error.
std::string QuoteChar(unsigned char c);

// Go's utf8.DecodeRune: the rune and its length; an invalid sequence is U+FFFD of length 1.
size_t DecodeRune(const unsigned char* p, size_t n, uint32_t& r);
// Appends the rune's UTF-8 form.
void AppendRune(std::string& out, uint32_t r);

}  // namespace norvak::base::json::detail
