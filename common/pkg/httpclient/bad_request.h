// The answers of a server to requests the HTTP library's parser refused.
#pragma once

#include <boost/system/error_code.hpp>

#include <string_view>

namespace norvak::httpclient {

// What a server answers, as fixed bytes that end the connection, when the library's request
// parser fails with `ec`: 431 past the head limit, 413 past a body limit, 400 for what does
// not parse; empty when the client gets nothing (the stream ended or the read failed).
std::string_view BadRequestAnswer(const boost::system::error_code& ec);

}  // namespace norvak::httpclient
