/*
 * Scans the line once by index, building the current word in a buffer and moving it to the result
 * at the next unquoted blank or at the end. Quoted and bare pieces that touch join into one word.
 * An unfinished quote or escape returns an error instead of the words.
 */
#include "base/shellwords.h"

namespace norvak::base {

Result<std::vector<std::string>> SplitShellWords(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  // Kept apart from word being empty, so that '' still yields an empty word.
  bool inWord = false;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  for (size_t i = 0; i < line.size(); i++) {
    char c = line[i];
    if (blank(c)) {
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
      continue;
    }
    if (c == '#' && !inWord) {
      while (i < line.size() && line[i] != '\n') i++;
      continue;
    }
    inWord = true;
    if (c == '\\') {
      if (++i == line.size()) return Error::New("EOF found after escape character");
      word.push_back(line[i]);
    } else if (c == '\'') {
      size_t end = line.find('\'', i + 1);
      if (end == std::string_view::npos) return Error::New("EOF found when expecting closing quote");
      word.append(line.substr(i + 1, end - i - 1));
      // Leaves i on the closing quote, which the loop's i++ steps over.
      i = end;
    } else if (c == '"') {
      for (i++;; i++) {
        if (i == line.size()) return Error::New("EOF found when expecting closing quote");
        if (line[i] == '"') break;
        if (line[i] == '\\') {
          if (++i == line.size()) return Error::New("EOF found after escape character");
        }
        word.push_back(line[i]);
      }
    } else {
      word.push_back(c);
    }
  }
  if (inWord) words.push_back(std::move(word));
  return words;
}

}  // namespace norvak::base
