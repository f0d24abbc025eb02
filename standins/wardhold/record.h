// What the stand-in was asked: each request as one JSON line {"route": ..., "body": ...}.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <string_view>

#include "base/describe.h"
#include "base/json.h"
#include "base/json_any.h"

namespace norvak::wardhold {

// One recorded request. Body is a JSON value rather than text, so a recorded object stays nested
// in its line.
struct Record {
  std::string Route;
  base::json::Any Body;
};
BOOST_DESCRIBE_STRUCT(Record, (), (Route, Body))
NORVAK_TAGS(Record, {"Route", R"(json:"route")"}, {"Body", R"(json:"body")"})

class Recorder {
 public:
  // "" records nothing.
  explicit Recorder(std::string path) : path_(std::move(path)) {}
  template <typename T>
  void Add(std::string_view route, const T& body) {
    // A body that cannot be marshalled leaves no line, and the caller is not told.
    auto text = base::json::Marshal(body);
    if (text.ok()) AddJSON(route, *text);
  }
  void Add(std::string_view route) { AddJSON(route, "null"); }

 private:
  // The body text is parsed again so that it is embedded unquoted: Add("/exit") passes "null" and
  // yields {"route":"/exit","body":null}.
  void AddJSON(std::string_view route, const std::string& body) {
    if (path_.empty()) return;
    auto line = base::json::Marshal(Record{std::string(route), base::json::Any::parse(body)});
    if (!line.ok()) return;
    std::lock_guard lock(m_);
    // The file is opened anew for each line, so a record deleted between requests is created again
    // by the next one. Line and newline go out in one append.
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::string out = *line + "\n";
    [[maybe_unused]] ssize_t n = ::write(fd, out.data(), out.size());
    ::close(fd);
  }

  std::mutex m_;
  std::string path_;
};

}  // namespace norvak::wardhold
