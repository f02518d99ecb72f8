#include "pkg/security/shared_text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace cv::security {
namespace {

// Every way of obtaining a text keeps its value, whichever copies go first: the program's own
// words, counted texts, long ones and the empty text.
TEST(SharedTextTest, CopiesKeepTheirValueWhicheverGoesFirst) {
  const std::string long_text(100, 'x');
  for (const std::string_view text :
       {std::string_view(), std::string_view("manual"), std::string_view("selectable"),
        std::string_view("p-1"), std::string_view("manua"), std::string_view(long_text)}) {
    SCOPED_TRACE(text);
    std::vector<SharedText> copies;
    {
      const SharedText original(text);
      EXPECT_EQ(original, text);
      EXPECT_EQ(original.empty(), text.empty());
      EXPECT_EQ(original.size(), text.size());
      copies.push_back(original);
      SharedText moved = SharedText(original);
      copies.push_back(std::move(moved));
      SharedText assigned("other");
      assigned = original;
      copies.push_back(assigned);
      assigned = std::move(copies.back());
      copies.back() = assigned;
    }
    for (const SharedText& copy : copies) {
      EXPECT_EQ(copy, text);
      EXPECT_EQ(std::string_view(copy), text);
      EXPECT_EQ(static_cast<const std::string&>(copy), text);
    }
  }
}

TEST(SharedTextTest, ComparesAndOrdersByItsBytes) {
  const SharedText a("a"), b("b"), other_a("a"), empty;
  EXPECT_EQ(a, other_a);
  EXPECT_NE(a, b);
  EXPECT_LT(a, b);
  EXPECT_LT(empty, a);
  EXPECT_EQ(empty, "");
  EXPECT_NE(a, "ab");
  SharedText assigned;
  assigned = "b";
  EXPECT_EQ(assigned, b);
}

// Copies of one text released on several threads at once free it exactly once (the address
// sanitizer and the thread sanitizer catch a miscount).
TEST(SharedTextTest, CopiesReleasedOnSeveralThreads) {
  std::vector<std::thread> threads;
  {
    const SharedText text("a text long enough to live on the heap");
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([copies = std::vector<SharedText>(1000, text)]() mutable {
        for (SharedText& copy : copies) {
          const SharedText again = copy;
          copy = SharedText();
          EXPECT_EQ(again, "a text long enough to live on the heap");
        }
      });
    }
  }
  for (std::thread& thread : threads) thread.join();
}

}  // namespace
}  // namespace cv::security
