/*
 * Runs a table of samples through the sniffer, covering HTML tags, masked and exact signatures,
 * the MP4 box, plain text and binary.
 */
#include "base/sniff.h"

#include <gtest/gtest.h>

namespace norvak::base {
namespace {

TEST(DetectContentType, SignaturesTextAndBinary) {
  struct {
    // A std::string, so that samples with zero bytes can be given with their length; a plain
    // literal would end at the first one.
    std::string data;
    const char* want;
  } cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"hello\n", "text/plain; charset=utf-8"},
      {"  <html><body>", "text/html; charset=utf-8"},
      {"<HTMLX", "text/plain; charset=utf-8"},  // a tag name runs on: no HTML
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"\n<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"\x89PNG\r\n\x1a\n....", "image/png"},
      {std::string("\x1f\x8b\x08\x00", 4), "application/x-gzip"},
      {"PK\x03\x04....", "application/zip"},
      {std::string("\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00mp42isom", 24), "video/mp4"},
      {std::string("\x00\x01\x02", 3), "application/octet-stream"},
      {"\xEF\xBB\xBFtext", "text/plain; charset=utf-8"},
  };
  // EXPECT rather than ASSERT, so the remaining samples still run after a mismatch.
  for (const auto& c : cases) EXPECT_EQ(DetectContentType(c.data), c.want) << c.data;
}

}  // namespace
}  // namespace norvak::base
