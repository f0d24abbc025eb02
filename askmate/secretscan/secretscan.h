// A scanner for credentials and private keys in file content, with a built-in rule set of
// pattern rules (RE2 syntax) and allow rules for the placeholders that documentation and
// templates carry. Findings say which rule matched and where, never the matched text: the
// caller only needs to know that a file must not leave the machine.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace norvak::askmate::secretscan {

struct Rule {
  std::string ID;
  // The pattern; group 1, when the pattern has one, is the secret itself.
  std::string Pattern;
  // Lowest Shannon entropy (bits per byte) of the secret; 0 takes every match. Generic rules
  // need it, or every "password: changeme" in a compose file would count.
  double Entropy = 0;
};

struct Finding {
  std::string RuleID;
  size_t Offset = 0;  // of the secret in the content
};

// The built-in rules, in the order they are tried.
const std::vector<Rule>& BuiltinRules();

class Scanner {
 public:
  // A scanner over the built-in rules.
  static const Scanner& Default();
  explicit Scanner(const std::vector<Rule>& rules);
  ~Scanner();
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  // The findings in content, at most one per rule and position; name is the file's name,
  // for the allow rules that depend on it.
  std::vector<Finding> Scan(std::string_view name, std::string_view content) const;
  bool HasSecrets(std::string_view name, std::string_view content) const { return !Scan(name, content).empty(); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Bits per byte of s (Shannon), 0 for an empty text.
double Entropy(std::string_view s);

}  // namespace norvak::askmate::secretscan
