// Patterns compiled on first use, so that fixed patterns cost nothing at program start.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/regex.h"

namespace norvak::engineclient::lazyregexp {

class Regexp {
 public:
  explicit Regexp(std::string pattern) : state_(std::make_shared<State>()) { state_->text = std::move(pattern); }

  std::vector<std::string> FindStringSubmatch(std::string_view s) const { return re().FindStringSubmatch(s); }
  bool MatchString(std::string_view s) const { return re().MatchString(s); }

 private:
  struct State {
    std::once_flag once;
    std::string text;
    std::optional<base::Regexp> re;
  };
  // Compiles exactly once even under concurrent first calls; the text is dropped after.
  const base::Regexp& re() const {
    std::call_once(state_->once, [s = state_.get()] {
      s->re.emplace(base::Regexp::MustCompile(s->text));
      std::string().swap(s->text);
    });
    return *state_->re;
  }
  std::shared_ptr<State> state_;
};

// A pattern fixed in the program; it must compile.
inline Regexp New(std::string pattern) { return Regexp(std::move(pattern)); }

}  // namespace norvak::engineclient::lazyregexp
