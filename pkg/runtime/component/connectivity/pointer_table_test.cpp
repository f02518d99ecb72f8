#include "pkg/runtime/component/connectivity/pointer_table.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace cv::component::connectivity {
namespace {

// Keys are the addresses of evenly spaced records, the way objects of one kind often lie; enough
// of them that the table grows several times.
template <std::size_t kSpacing>
void ExpectEveryKeyKeepsItsValue(std::size_t count) {
  struct Record {
    char bytes[kSpacing];
  };
  std::vector<Record> records(count);
  PointerTable<Record, std::size_t> table;
  for (std::size_t i = 0; i < count; ++i) {
    auto [value, inserted] = table.TryEmplace(&records[i]);
    ASSERT_TRUE(inserted) << "record " << i;
    EXPECT_EQ(value, 0u);
    value = i + 1;
  }
  for (std::size_t i = 0; i < count; ++i) {
    auto [value, inserted] = table.TryEmplace(&records[i]);
    EXPECT_FALSE(inserted) << "record " << i;
    EXPECT_EQ(value, i + 1) << "record " << i;
  }
}

TEST(PointerTableTest, EvenlySpacedKeysKeepTheirValuesAcrossGrowth) {
  ExpectEveryKeyKeepsItsValue<8>(5000);
  ExpectEveryKeyKeepsItsValue<64>(5000);
  ExpectEveryKeyKeepsItsValue<624>(5000);
  ExpectEveryKeyKeepsItsValue<672>(5000);
  ExpectEveryKeyKeepsItsValue<4096>(3000);
}

TEST(PointerTableTest, NullKeyHasAValueOfItsOwn) {
  int object = 0;
  PointerTable<int, int> table;
  auto [null_value, null_inserted] = table.TryEmplace(nullptr);
  EXPECT_TRUE(null_inserted);
  null_value = 7;
  auto [value, inserted] = table.TryEmplace(&object);
  EXPECT_TRUE(inserted);
  EXPECT_EQ(value, 0);
  auto [again, again_inserted] = table.TryEmplace(nullptr);
  EXPECT_FALSE(again_inserted);
  EXPECT_EQ(again, 7);
}

}  // namespace
}  // namespace cv::component::connectivity
