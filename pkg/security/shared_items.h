// SharedItems: the storage of a list whose copies share one vector until one of them changes it.
// Copying costs one reference count instead of a vector. Reading never copies, even through a
// non-const list, so readers of a shared list on several threads write nothing; only the
// explicit changes (push_back, reserve, insert, Write) give the list a vector of its own first.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

namespace cv::security {

template <class Elem>
class SharedItems {
 public:
  using iterator = typename std::vector<Elem>::const_iterator;
  using const_iterator = typename std::vector<Elem>::const_iterator;

  SharedItems() = default;
  SharedItems(std::initializer_list<Elem> items) : SharedItems(std::vector<Elem>(items)) {}
  explicit SharedItems(std::vector<Elem> items) {
    if (!items.empty()) items_ = std::make_shared<std::vector<Elem>>(std::move(items));
  }

  std::size_t size() const { return Read().size(); }
  bool empty() const { return Read().empty(); }
  const_iterator begin() const { return Read().begin(); }
  const_iterator end() const { return Read().end(); }
  const Elem& operator[](std::size_t i) const { return Read()[i]; }

  void push_back(Elem item) { Write().push_back(std::move(item)); }
  // Room for n items; nothing to do when the list holds as many already.
  void reserve(std::size_t n) {
    if (n > size()) Write().reserve(n);
  }
  template <class It>
  void insert(const_iterator pos, It first, It last) {
    const auto offset = std::distance(begin(), pos);
    std::vector<Elem>& items = Write();
    items.insert(items.begin() + offset, first, last);
  }

  const std::vector<Elem>& Read() const { return items_ ? *items_ : Empty(); }
  // The vector this list shares, or null for an empty list never changed: two lists of one
  // identity hold the same items, as long as neither changes.
  const void* Identity() const { return items_.get(); }
  // The vector of this list alone, copied first when it is shared.
  std::vector<Elem>& Write() {
    if (!items_) {
      items_ = std::make_shared<std::vector<Elem>>();
    } else if (items_.use_count() > 1) {
      items_ = std::make_shared<std::vector<Elem>>(*items_);
    }
    return *items_;
  }

 private:
  static const std::vector<Elem>& Empty() {
    static const std::vector<Elem> empty;
    return empty;
  }

  // Null for an empty list that was never changed.
  std::shared_ptr<std::vector<Elem>> items_;
};

}  // namespace cv::security
