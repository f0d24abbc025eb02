// Errors with the call stacks of every process they passed through: the stack record that
// travels beside an error, the set of helper functions whose frames stay out of it, the
// collection and compression of a chain's stacks, and the "%+v" form that prints them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/stack.h"
#include "buildengine/util/stack/stack.pb.h"

namespace norvak::buildengine::util::stack {

using Stack = ::stack::Stack;
using Frame = ::stack::Frame;

// The type URL under which a stack record travels as a status detail, in its JSON form.
inline constexpr const char* kStackTypeURL = "github.com/tavro/craftmill/stack.Stack+json";

// Registers Stack under kStackTypeURL (once; later calls do nothing).
base::Error RegisterStack();

// Leaves the frames of the calling function out of every stack record made from now on.
void Helper();

// err with the current stack unless its chain carries a local stack already; empty stays empty.
base::Error Enable(base::Error err);
// An error carrying a stack that came from another process, around err.
base::Error Wrap(base::Error err, Stack record);
// The stack record that err itself carries (not its causes), or null.
const Stack* RecordOf(const base::Error& err);

// The stacks of err's chain, innermost first, with what a longer stack already shows dropped.
std::vector<Stack> Traces(const base::Error& err);

// The record of a local stack of this process, without the helpers' frames.
Stack ConvertStack(const base::CapturedStack& stack);
// Drops stacks that a kept one already shows, and the outer frames shared with a kept one
// (the innermost shared frame stays).
std::vector<Stack> CompressStacks(std::vector<Stack> stacks);

// Frames are equal when file, line and name are.
bool Equal(const Frame& a, const Frame& b);

// The error printed with a verb: "%+v" gives the text and every stack, "%v" and "%s" the
// text, "%q" the quoted text, anything else nothing; an empty error prints "<nil>".
std::string Format(const base::Error& err, std::string_view verb);

}  // namespace norvak::buildengine::util::stack
