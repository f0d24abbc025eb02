// Go's JSON scanner: a byte-at-a-time state machine whose error texts are Go's. Used to check
// input before decoding and to find where one value of a stream ends.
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

  Scanner() { Reset(); }
  void Reset();
  Op Step(unsigned char c);
  // Called at the end of input: kEnd when a whole value was seen, else kError.
  Op Eof();
  // True inside a string where plain bytes need no attention (callers skip ahead).
  bool InPlainString() const { return state_ == kInString; }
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

  Op Fail(unsigned char c, std::string_view context);
  Op Push(Parse p);
  Op BeginValue(unsigned char c);
  Op EndValue(unsigned char c);
  Op AfterZero(unsigned char c);

  State state_ = kBeginValue;
  std::vector<Parse> parse_;
  bool end_top_ = false;
  Error err_;
};

// Go's quoteChar: how a byte is shown in a syntax error.
std::string QuoteChar(unsigned char c);

}  // namespace norvak::base::json::detail
