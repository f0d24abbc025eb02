// The names of the status codes of the remote-procedure-call framework, as its Go library
// prints them ("Canceled", "DeadlineExceeded", "Code(42)" past the last): callers that work on
// plain integer codes and callers that hold the C++ library's enumeration print them alike.
#pragma once

#include <string>

namespace norvak::base {

std::string RPCCodeName(int code);

}  // namespace norvak::base
