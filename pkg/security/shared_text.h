// SharedText: an immutable text whose copies share one buffer, so copying a policy copies a
// reference count instead of a string. The few words that nearly every policy carries (origin,
// source network mode, connectivity class) are kept once for the whole program and cost nothing
// to copy. Reads as a std::string or std::string_view; copies may be released on any thread.
#pragma once

#include <atomic>
#include <compare>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

namespace cv::security {

class SharedText {
 public:
  SharedText() = default;
  explicit SharedText(std::string_view text);
  SharedText(const SharedText& other) noexcept : rep_(other.rep_) { Retain(); }
  SharedText(SharedText&& other) noexcept : rep_(std::exchange(other.rep_, nullptr)) {}
  SharedText& operator=(const SharedText& other) noexcept {
    SharedText copy(other);
    std::swap(rep_, copy.rep_);
    return *this;
  }
  SharedText& operator=(SharedText&& other) noexcept {
    std::swap(rep_, other.rep_);
    return *this;
  }
  SharedText& operator=(std::string_view text) { return *this = SharedText(text); }
  ~SharedText() { Release(); }

  const std::string& Text() const { return rep_ != nullptr ? rep_->text : Empty(); }
  operator const std::string&() const { return Text(); }  // NOLINT(google-explicit-constructor)
  operator std::string_view() const { return Text(); }    // NOLINT(google-explicit-constructor)
  bool empty() const { return rep_ == nullptr; }
  std::size_t size() const { return Text().size(); }

  friend bool operator==(const SharedText& a, const SharedText& b) {
    return a.rep_ == b.rep_ || a.Text() == b.Text();
  }
  friend bool operator==(const SharedText& a, std::string_view b) { return a.Text() == b; }
  // Byte-wise, as std::string orders.
  friend std::strong_ordering operator<=>(const SharedText& a, const SharedText& b) {
    return a.Text() <=> b.Text();
  }
  friend std::ostream& operator<<(std::ostream& out, const SharedText& text);

 private:
  struct Rep {
    bool kept = false;  // one of the program's words: never counted, never freed
    std::atomic<std::uint32_t> refs{1};
    std::string text;
  };

  static const std::string& Empty();
  void Retain() const {
    if (rep_ != nullptr && !rep_->kept) rep_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  void Release() {
    if (rep_ != nullptr && !rep_->kept && rep_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      delete rep_;
    }
  }

  // Null for the empty text.
  Rep* rep_ = nullptr;
};

}  // namespace cv::security
