// The text of an answer as it may reach the terminal: which of its bytes are kept, and where a
// line may end inside a word.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace norvak::askmate::markdown {

// Only colour and attribute sequences of the text are kept: anything else a text may carry
// (cursor moves, titles, clipboard writes) would act on the user's terminal. clean: whether a
// text has nothing to drop.
bool clean(std::string_view text);
// How many bytes at the start of text lie in words of eight bytes that hold no byte below a
// blank and no DEL: what a search for control bytes can pass over a word at a time.
size_t controlFreeWords(std::string_view text);
std::string keepOnlySgr(std::string_view text);

// A destination reaches the terminal inside a hyperlink sequence or as text: control
// characters in it are percent-encoded, so it can neither end the sequence nor start another.
std::string safeDestination(std::string_view u);

// The longest prefix of at most n bytes that a line may end after: on a character boundary and
// not inside a colour sequence of the text, which a line end would break into bytes the terminal
// reads as something else.
size_t cutPrefix(std::string_view s, size_t n);

// The first character, or the first colour sequence, of s.
size_t firstUnit(std::string_view s);

}  // namespace norvak::askmate::markdown
