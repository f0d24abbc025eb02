/*
 * Checks JSON syntax byte by byte with a state machine that builds no values. state_ says which
 * bytes may come next, and parse_ is a stack with one entry per open object or array, telling
 * which part of it is being read. Advance dispatches on state_ and leaves the starts and ends of
 * values to BeginValue and EndValue. A failure stays in state_ and err_ until Reset. Input must be
 * finished with Eof, because a top-level number has no closing byte of its own; ScanValid shows
 * the full sequence.
 */
#include "base/json_scan.h"

#include <cstring>
#include <memory>

#include "base/json.h"
#include "base/strings.h"

namespace norvak::base::json::detail {

namespace {
// Go limits nesting so that deep input cannot exhaust the stack of whoever walks it.
constexpr size_t kMaxNestingDepth = 10000;

bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsHex(unsigned char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
}  // namespace

// Go's quoteChar: the byte as a rune, quoted.
std::string QuoteChar(unsigned char c) { return QuoteRune(c); }

// bytes_ is left alone, so error offsets keep counting from where the previous value stopped.
void Scanner::Reset() {
  state_ = kBeginValue;
  parse_.clear();
  end_top_ = false;
  err_ = Error();
}

Scanner::Op Scanner::Fail(unsigned char c, std::string_view context) {
  return FailWith("invalid character " + QuoteChar(c) + " " + std::string(context));
}

// The error carries the current bytes_ as its offset, and kErrorState makes each later Advance
// return kError.
Scanner::Op Scanner::FailWith(std::string message) {
  state_ = kErrorState;
  err_ = Error(std::make_shared<SyntaxError>(std::move(message), bytes_));
  return kError;
}

// The check follows the push, so 10000 open containers are accepted and the 10001st fails.
Scanner::Op Scanner::Push(Parse p) {
  parse_.push_back(p);
  if (parse_.size() > kMaxNestingDepth) return FailWith("exceeded max depth");
  return kContinue;
}

// Consumes a run of ordinary string bytes without a state change, as Advance would one at a time.
// It stops at a quote, a backslash or a control byte, which Advance must judge. Bytes from 0x80 up
// pass, so UTF-8 is not validated here. An i at or past the end comes back unchanged.
size_t Scanner::SkipPlainString(std::string_view s, size_t i) {
  if (state_ != kInString) return i;
  size_t start = i;
  while (i < s.size() && s[i] != '"' && s[i] != '\\' && static_cast<unsigned char>(s[i]) >= 0x20) i++;
  // Skipped bytes must still be counted, or later error offsets would be too small.
  bytes_ += static_cast<int64_t>(i - start);
  return i;
}

Scanner::Op Scanner::BeginValue(unsigned char c) {
  if (IsSpace(c)) {
    state_ = kBeginValue;
    return kSkipSpace;
  }
  switch (c) {
    case '{':
      // Set before Push, so that the error state of a failed Push is not overwritten.
      state_ = kBeginStringOrEmpty;
      return Push(kParseObjectKey) == kError ? kError : kBeginObject;
    case '[':
      state_ = kBeginValueOrEmpty;
      return Push(kParseArrayValue) == kError ? kError : kBeginArray;
    case '"': state_ = kInString; return kBeginLiteral;
    case '-': state_ = kNeg; return kBeginLiteral;
    case '0': state_ = k0; return kBeginLiteral;
    case 't': state_ = kT; return kBeginLiteral;
    case 'f': state_ = kF; return kBeginLiteral;
    case 'n': state_ = kN; return kBeginLiteral;
  }
  if (c >= '1' && c <= '9') {
    state_ = k1;
    return kBeginLiteral;
  }
  return Fail(c, "looking for beginning of value");
}

// Takes the first byte after a value and reads it in the enclosing context. In [12,3] the comma
// both ends 12 and yields kArrayValue; nothing is pushed back.
Scanner::Op Scanner::EndValue(unsigned char c) {
  if (parse_.empty()) {
    state_ = kEndTop;
    end_top_ = true;
    // The value itself is complete, so kEnd is returned even when c is wrong; the recorded error
    // shows on the next step or in Eof.
    if (!IsSpace(c)) Fail(c, "after top-level value");
    return kEnd;
  }
  if (IsSpace(c)) {
    state_ = kEndValue;
    return kSkipSpace;
  }
  switch (parse_.back()) {
    case kParseObjectKey:
      if (c == ':') {
        parse_.back() = kParseObjectValue;
        state_ = kBeginValue;
        return kObjectKey;
      }
      return Fail(c, "after object key");
    case kParseObjectValue:
      if (c == ',') {
        parse_.back() = kParseObjectKey;
        state_ = kBeginString;
        return kObjectValue;
      }
      if (c == '}') {
        parse_.pop_back();
        // Closing the outermost container completes the document at once, while a top-level
        // string, literal or number needs one more byte or Eof.
        state_ = parse_.empty() ? kEndTop : kEndValue;
        if (parse_.empty()) end_top_ = true;
        return kEndObject;
      }
      return Fail(c, "after object key:value pair");
    case kParseArrayValue:
      if (c == ',') {
        state_ = kBeginValue;
        return kArrayValue;
      }
      if (c == ']') {
        parse_.pop_back();
        state_ = parse_.empty() ? kEndTop : kEndValue;
        if (parse_.empty()) end_top_ = true;
        return kEndArray;
      }
      return Fail(c, "after array element");
  }
  return Fail(c, "");
}

// Shared by k0 and k1 once no further integer digit is taken. A digit after a leading zero lands
// in EndValue and fails there, so 01 is refused.
Scanner::Op Scanner::AfterZero(unsigned char c) {
  if (c == '.') {
    state_ = kDot;
    return kContinue;
  }
  if (c == 'e' || c == 'E') {
    state_ = kE;
    return kContinue;
  }
  return EndValue(c);
}

Scanner::Op Scanner::Advance(unsigned char c) {
  switch (state_) {
    case kBeginValueOrEmpty:
      // Handled here because BeginValue would move to kBeginValue, where ] is refused, and "[ ]"
      // would fail. After a comma the state is kBeginValue, so [1,] is refused.
      if (IsSpace(c)) return kSkipSpace;
      if (c == ']') return EndValue(c);
      return BeginValue(c);
    case kBeginValue:
      return BeginValue(c);
    case kBeginStringOrEmpty:
      if (IsSpace(c)) return kSkipSpace;
      if (c == '}') {
        // EndValue accepts } only when a value was being read, so the empty object poses as one
        // that has just finished its value.
        parse_.back() = kParseObjectValue;
        return EndValue(c);
      }
      [[fallthrough]];
    case kBeginString:
      if (IsSpace(c)) {
        state_ = kBeginString;
        return kSkipSpace;
      }
      if (c == '"') {
        state_ = kInString;
        return kBeginLiteral;
      }
      return Fail(c, "looking for beginning of object key string");
    case kEndValue:
      return EndValue(c);
    case kEndTop:
      if (!IsSpace(c)) Fail(c, "after top-level value");
      return kEnd;
    case kInString:
      if (c == '"') {
        state_ = kEndValue;
        return kContinue;
      }
      if (c == '\\') {
        state_ = kInStringEsc;
        return kContinue;
      }
      if (c < 0x20) return Fail(c, "in string literal");
      return kContinue;
    case kInStringEsc:
      switch (c) {
        case 'b': case 'f': case 'n': case 'r': case 't': case '\\': case '/': case '"':
          state_ = kInString;
          return kContinue;
        case 'u':
          state_ = kInStringEscU;
          return kContinue;
      }
      return Fail(c, "in string escape code");
    case kInStringEscU:
    case kInStringEscU1:
    case kInStringEscU12:
    case kInStringEscU123:
      if (!IsHex(c)) return Fail(c, "in \\u hexadecimal character escape");
      // Relies on the four kInStringEscU states being consecutive in the enum, in this order; the
      // fourth hex digit returns to the string.
      state_ = state_ == kInStringEscU123 ? kInString : static_cast<State>(state_ + 1);
      return kContinue;
    case kNeg:
      if (c == '0') {
        state_ = k0;
        return kContinue;
      }
      if (c >= '1' && c <= '9') {
        state_ = k1;
        return kContinue;
      }
      return Fail(c, "in numeric literal");
    case k1:
      if (IsDigit(c)) return kContinue;
      return AfterZero(c);
    case k0:
      return AfterZero(c);
    case kDot:
      if (IsDigit(c)) {
        state_ = kDot0;
        return kContinue;
      }
      return Fail(c, "after decimal point in numeric literal");
    case kDot0:
      if (IsDigit(c)) return kContinue;
      if (c == 'e' || c == 'E') {
        state_ = kE;
        return kContinue;
      }
      return EndValue(c);
    case kE:
      if (c == '+' || c == '-') {
        state_ = kESign;
        return kContinue;
      }
      // The sign is optional, but a digit is not: 1e5 and 1e+5 pass, 1e and 1e+ do not.
      [[fallthrough]];
    case kESign:
      if (IsDigit(c)) {
        state_ = kE0;
        return kContinue;
      }
      return Fail(c, "in exponent of numeric literal");
    case kE0:
      if (IsDigit(c)) return kContinue;
      return EndValue(c);
    case kT:
      if (c == 'r') { state_ = kTr; return kContinue; }
      return Fail(c, "in literal true (expecting 'r')");
    case kTr:
      if (c == 'u') { state_ = kTru; return kContinue; }
      return Fail(c, "in literal true (expecting 'u')");
    case kTru:
      if (c == 'e') { state_ = kEndValue; return kContinue; }
      return Fail(c, "in literal true (expecting 'e')");
    case kF:
      if (c == 'a') { state_ = kFa; return kContinue; }
      return Fail(c, "in literal false (expecting 'a')");
    case kFa:
      if (c == 'l') { state_ = kFal; return kContinue; }
      return Fail(c, "in literal false (expecting 'l')");
    case kFal:
      if (c == 's') { state_ = kFals; return kContinue; }
      return Fail(c, "in literal false (expecting 's')");
    case kFals:
      if (c == 'e') { state_ = kEndValue; return kContinue; }
      return Fail(c, "in literal false (expecting 'e')");
    case kN:
      if (c == 'u') { state_ = kNu; return kContinue; }
      return Fail(c, "in literal null (expecting 'u')");
    case kNu:
      if (c == 'l') { state_ = kNul; return kContinue; }
      return Fail(c, "in literal null (expecting 'l')");
    case kNul:
      if (c == 'l') { state_ = kEndValue; return kContinue; }
      return Fail(c, "in literal null (expecting 'l')");
    case kErrorState:
      return kError;
  }
  return kError;
}

// Call once after the last byte. An error recorded along with an earlier kEnd is reported here
// first.
Scanner::Op Scanner::Eof() {
  if (err_) return kError;
  if (end_top_) return kEnd;
  // A space ends a pending number: after 12 it reaches EndValue, which sets end_top_. In an open
  // container or string it completes nothing, so the input counts as cut short; inside a literal
  // such as tr it fails with that literal's own message.
  Advance(' ');
  if (end_top_) return kEnd;
  if (!err_) FailWith("unexpected end of JSON input");
  return kError;
}

// Accepts exactly one value with optional space around it; empty input fails in Eof. For {}x the x
// step returns kEnd, not kError, so the loop runs out and Eof delivers the error.
Error ScanValid(std::string_view data) {
  Scanner s;
  // The skip runs again after each step, since the byte just taken may have opened a string or
  // finished an escape.
  for (size_t i = s.SkipPlainString(data, 0); i < data.size(); i = s.SkipPlainString(data, i + 1)) {
    if (s.Step(static_cast<unsigned char>(data[i])) == Scanner::kError) return s.err();
  }
  if (s.Eof() == Scanner::kError) return s.err();
  return {};
}

}  // namespace norvak::base::json::detail
