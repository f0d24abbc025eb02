// A small expression evaluator over named parameters, for the operating-system conditions of
// the appcast: numbers, texts and booleans; == != < <= > >=; && || !; parentheses.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>

#include "base/result.h"

namespace norvak::corehost::update::expr {

using Value = std::variant<bool, int64_t, std::string>;
std::string String(const Value& v);

struct node;

class Expression {
 public:
  // Fails on text that is not an expression of the grammar.
  static base::Result<Expression> Compile(std::string_view text);
  // Fails on an unknown parameter or operands of the wrong kind.
  base::Result<Value> Evaluate(const std::map<std::string, Value>& params) const;

 private:
  std::shared_ptr<const node> root;
};

}  // namespace norvak::corehost::update::expr
