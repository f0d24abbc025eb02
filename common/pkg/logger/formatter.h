// The common log line.
//
// File form:    "[2024-05-01T10:00:00.123456789Z][corehost.exe.engine][W] message\n",
//               redacted, error entries followed by "["-prefixed stack lines.
// Console form: "[10:00:00.123456789Z][main.engine            ][W] message\r\n", the label
//               padded to 22 characters and coloured when standard output is a terminal.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/time.h"
#include "common/pkg/logger/logger.h"

namespace norvak::logger {

// How an entry's time is written (always in UTC).
using TimeLayout = std::string (*)(base::Time);
// "2006-01-02T15:04:05.000000000Z"
std::string FileTimeLayout(base::Time t);
// "15:04:05.000000000Z"
std::string ConsoleTimeLayout(base::Time t);

class desktopFormatter : public Formatter {
 public:
  // name: the program's name in the second bracket (empty: no second bracket); tty: the
  // console form, else the file form.
  desktopFormatter(std::string name, bool tty, TimeLayout dataFormat)
      : name_(std::move(name)), tty_(tty), dataFormat_(dataFormat) {}

  // Never fails.
  base::Result<std::string> Format(const Entry& entry) override { return Bytes(entry); }
  base::Error FormatTo(const Entry& entry, std::string& out) override {
    Append(out, entry);
    return {};
  }
  std::string Bytes(const Entry& entry) const;
  // Appends the entry's line to b.
  void Append(std::string& b, const Entry& entry) const;

  // The bracket of the file form that names the program and the component of these fields
  // ("" without a program name): the same for every line of a component logger.
  std::string FileLabel(const Fields& fields) const;
  // Whether the fields hold an error, which the file form writes after the message.
  static bool HoldsError(const Fields& fields);
  // Makes the file line of an entry that needs neither an error text nor a stack (level Error
  // or milder, fields that hold no error, a message without the stack marker) from its parts,
  // label being FileLabel of its fields, at the start of room: room's size is its usable
  // length, grown when short and never shrunk. Gives the line's length, or 0 when the entry is
  // not of that kind or the formatter not of the file form: Append makes its line then.
  size_t PlainFileLine(std::string& room, Level level, base::Time t, std::string_view label,
                       std::string_view message) const {
    return PlainFileLine(room, level, t, label, std::span<const std::string_view>(&message, 1));
  }
  // The same for the message that is the parts one after the other, written in place.
  size_t PlainFileLine(std::string& room, Level level, base::Time t, std::string_view label,
                       std::span<const std::string_view> message) const;

 private:
  std::string name_;
  bool tty_;
  TimeLayout dataFormat_;
};

}  // namespace norvak::logger
