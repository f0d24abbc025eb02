// The protocol-buffer wire form at the level of bytes: varints, lengths, the skip routine for
// fields a message does not define, and the error values every decoder shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace norvak::protosupport {

// Single error values, returned unchanged each time. The end of input is base::ErrUnexpectedEOF.
extern const base::Error ErrIntOverflow;           // "proto: integer overflow"
extern const base::Error ErrInvalidLength;         // "proto: negative length found during unmarshaling"
extern const base::Error ErrUnexpectedEndOfGroup;  // "proto: unexpected end of group"
// Nesting beyond kMaxDepth messages (or groups) in one input.
extern const base::Error ErrMaxDepth;  // "proto: exceeded maximum recursion depth"

// Input comes from peers and records nest through Definition without bound of their own, so
// the decoders stop here rather than recurse until the stack runs out.
inline constexpr int kMaxDepth = 100;

// Wire types.
inline constexpr int kVarint = 0;
inline constexpr int kFixed64 = 1;
inline constexpr int kBytes = 2;
inline constexpr int kStartGroup = 3;
inline constexpr int kEndGroup = 4;
inline constexpr int kFixed32 = 5;

// The bytes a varint of v takes (1 to 10).
inline size_t SizeVarint(uint64_t v) { return (static_cast<size_t>(64 - __builtin_clzll(v | 1)) * 9 + 64) / 64; }

// Reads a varint at pos (which it advances): overflow after ten bytes, unexpected EOF at the end.
base::Error ReadVarint(std::string_view data, size_t& pos, uint64_t& v);
// Reads a length at pos and gives the end of the content that follows it.
base::Error ReadLength(std::string_view data, size_t& pos, size_t& end);

// The length of the field at the start of data, its key included; groups are stepped over whole.
// It does not check that fixed-size or length-delimited content lies inside data: callers check
// the field's end.
base::Error Skip(std::string_view data, size_t& length);

}  // namespace norvak::protosupport
