// Parsed Markdown documents of this package: cmark-gfm trees with the table and strikethrough
// extensions, made in memory of the parsing thread.
#pragma once

#include <cmark-gfm.h>

#include <memory>
#include <string_view>

namespace norvak::askmate::markdown {

// Freeing a document gives its thread's parse memory back once no other document of it is
// held; the document, and every text taken from it, must not be used after that (nor on
// another thread).
struct DocumentDeleter {
  void operator()(cmark_node* doc) const;
};
using Document = std::unique_ptr<cmark_node, DocumentDeleter>;

// Parses with the table and strikethrough extensions. Invalid UTF-8 becomes U+FFFD, so what
// reaches the terminal is always whole characters.
Document parse(std::string_view source);

}  // namespace norvak::askmate::markdown
