// A set of strings with a sorted listing.
#pragma once

#include <initializer_list>
#include <set>
#include <string>
#include <vector>

namespace norvak::kubeclusters::pkg::internal::sets {

// Backed by std::set, so inserting an item twice keeps one copy and Len counts distinct items:
// "b", "a", "b" gives 2, listed as a, b.
class String {
 public:
  String() = default;
  String(std::initializer_list<std::string> items) : items_(items) {}
  template <typename It>
  String(It first, It last) : items_(first, last) {}
  // Returns the set itself so that calls can be chained; items already held are left as they are.
  String& Insert(std::initializer_list<std::string> items) {
    items_.insert(items);
    return *this;
  }
  String& Insert(const std::string& item) {
    items_.insert(item);
    return *this;
  }
  // A lookup leaves the set unchanged, and count can only be 0 or 1 here.
  bool Has(const std::string& item) const { return items_.count(item) != 0; }
  size_t Len() const { return items_.size(); }
  // Ascending by bytes.
  std::vector<std::string> List() const { return {items_.begin(), items_.end()}; }

 private:
  std::set<std::string> items_;
};

inline String NewString(std::initializer_list<std::string> items) { return String(items); }

}  // namespace norvak::kubeclusters::pkg::internal::sets
