// Flag values of the command-line programs: lists with an optional validator, and texts that
// lose one pair of enclosing quotes.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/cmdline.h"
#include "base/result.h"

namespace norvak::cli::opts {

using ValidatorFctType = std::function<base::Result<std::string>(const std::string&)>;

// Holds only a pointer to the caller's vector, so that vector must outlive this object, and a
// change made on either side is seen by the other.
class ListOpts : public base::cmdline::Value {
 public:
  ListOpts(std::vector<std::string>* values, ValidatorFctType validator = nullptr)
      : values_(values), validator_(std::move(validator)) {}
  base::Error Set(std::string_view value) override;
  void Delete(const std::string& key);
  bool Get(const std::string& key) const;
  const std::vector<std::string>& GetAll() const { return *values_; }
  // Accepts a null list, which the other accessors do not: they need values_ to point to a vector.
  std::vector<std::string> GetAllOrEmpty() const { return values_ ? *values_ : std::vector<std::string>{}; }
  std::map<std::string, bool> GetMap() const;
  size_t Len() const { return values_->size(); }
  std::string String() const override;
  std::string Type() const override { return "list"; }
  // Affects later Set calls only; entries already in the list are not checked again. The object
  // itself is returned so that calls can be chained.
  ListOpts& WithValidator(ValidatorFctType validator) {
    validator_ = std::move(validator);
    return *this;
  }

 private:
  std::vector<std::string>* values_;
  // When empty, Set stores the text as given. Otherwise the validator's result is stored, which
  // may differ from the text it was handed.
  ValidatorFctType validator_;
};

class NamedListOpts : public ListOpts {
 public:
  NamedListOpts(std::string name, std::vector<std::string>* values, ValidatorFctType validator = nullptr)
      : ListOpts(values, std::move(validator)), name_(std::move(name)) {}
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
};

class QuotedString : public base::cmdline::Value {
 public:
  explicit QuotedString(std::string* value) : value_(value) {}
  base::Error Set(std::string_view value) override;
  std::string String() const override { return *value_; }
  std::string Type() const override { return "string"; }

 private:
  // Belongs to the caller. String reads through it, so a default placed there beforehand shows
  // until Set replaces it.
  std::string* value_;
};

}  // namespace norvak::cli::opts
