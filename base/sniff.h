// Go's http.DetectContentType: the media type of data from its first 512 bytes, by the
// WHATWG MIME sniffing signatures, "text/plain; charset=utf-8" for text and
// "application/octet-stream" when nothing matches.
#pragma once

#include <string>
#include <string_view>

namespace norvak::base {

std::string DetectContentType(std::string_view data);

}  // namespace norvak::base
