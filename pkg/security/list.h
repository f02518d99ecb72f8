// The ordered lists of the security model (entities, services, subjects, policies, seals) share
// these operations. Each list names its element equality as a static Same(a, b); membership,
// add-unique and filtering all go through it, so a list can never de-duplicate by one rule and
// search by another. A list keeps its elements in a vector of its own, or in SharedItems for lists
// that are copied far more often than changed.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <utility>
#include <vector>

#include "pkg/security/shared_items.h"

namespace cv::security {

// A list's vector, as List reads and changes it: a std::vector of its own, or SharedItems.
template <class Elem>
std::vector<Elem>& WritableItems(std::vector<Elem>& items) {
  return items;
}
template <class Elem>
const std::vector<Elem>& ReadableItems(const std::vector<Elem>& items) {
  return items;
}
template <class Elem>
std::vector<Elem>& WritableItems(SharedItems<Elem>& items) {
  return items.Write();
}
template <class Elem>
const std::vector<Elem>& ReadableItems(const SharedItems<Elem>& items) {
  return items.Read();
}

template <class Derived, class Elem, class Storage = std::vector<Elem>>
class List {
 public:
  using value_type = Elem;
  using iterator = typename Storage::iterator;
  using const_iterator = typename Storage::const_iterator;

  List() = default;
  List(std::initializer_list<Elem> items) : items_(items) {}
  explicit List(std::vector<Elem> items) : items_(std::move(items)) {}

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  decltype(auto) operator[](std::size_t i) { return items_[i]; }
  const Elem& operator[](std::size_t i) const { return items_[i]; }
  void push_back(Elem item) { items_.push_back(std::move(item)); }
  void reserve(std::size_t n) { items_.reserve(n); }
  std::vector<Elem>& items() { return WritableItems(items_); }
  const std::vector<Elem>& items() const { return ReadableItems(items_); }

  // Whether some member is the same as item (the member is the receiver of the equality).
  bool Contains(const Elem& item) const {
    for (const Elem& member : items_) {
      if (Derived::Same(member, item)) return true;
    }
    return false;
  }

  // Appends every element of list.
  Derived& Add(const Derived& list) {
    if (static_cast<const void*>(&list) == static_cast<const void*>(this)) {
      const std::vector<Elem> copy = ReadableItems(items_);
      items_.insert(items_.end(), copy.begin(), copy.end());
    } else {
      items_.insert(items_.end(), list.items_.begin(), list.items_.end());
    }
    return self();
  }

  // Appends each element of list unless the same one is already here, checking the list as it
  // grows, so repeats within list are dropped too.
  Derived& AddUnique(const Derived& list) {
    if (static_cast<const void*>(&list) == static_cast<const void*>(this)) {
      const Derived copy = list.self_const();
      return AddUnique(copy);
    }
    for (const Elem& item : list.items_) {
      if (!Contains(item)) items_.push_back(item);
    }
    return self();
  }

  // The members for which pred holds, in order.
  template <class Pred>
  Derived Filter(Pred pred) const {
    Derived out;
    for (const Elem& item : items_) {
      if (pred(item)) out.push_back(item);
    }
    return out;
  }

 protected:
  // Declared with the destructor, which would otherwise leave lists without moves: a moved list
  // hands over its vector instead of copying it.
  List(const List&) = default;
  List(List&&) noexcept = default;
  List& operator=(const List&) = default;
  List& operator=(List&&) noexcept = default;
  ~List() = default;

  Storage items_;

 private:
  Derived& self() { return static_cast<Derived&>(*this); }
  const Derived& self_const() const { return static_cast<const Derived&>(*this); }
};

}  // namespace cv::security
