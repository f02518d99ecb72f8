#include "cmd/corva/cmd/table.h"

#include <gtest/gtest.h>

#include <string>

#include "cmd/corva/cmd/terminal.h"
#include "logging/test_hooks.h"

namespace cv::corva {
namespace {

class TableTest : public testing::Test {
 protected:
  void TearDown() override { logging::test::ForceColors(std::nullopt); }
};

TEST_F(TableTest, FrameHeaderAlignmentAndMultiLineCells) {
  logging::test::ForceColors(false);
  Table table;
  table.headers = {"Name", "Selected", "Rate"};
  table.cell_align = {Align::kLeft, Align::kCenter, Align::kRight};
  table.rows = {{{Plain("alpha")}, {Plain("*")}, {Plain("1.0 kbps")}},
                {{Plain("b\nsecond")}, {}, {Plain("0  bps")}}};
  EXPECT_EQ(RenderTable(table, 80),
            "┌────────┬──────────┬──────────┐\n"
            "│  Name  │ Selected │   Rate   │\n"
            "├────────┼──────────┼──────────┤\n"
            "│ alpha  │    *     │ 1.0 kbps │\n"
            "│ b      │          │   0  bps │\n"
            "│ second │          │          │\n"
            "└────────┴──────────┴──────────┘\n");
}

TEST_F(TableTest, ColourCodesAreNotCountedAndOutsideTextIsCleaned) {
  logging::test::ForceColors(true);
  Table table;
  table.headers = {"State"};
  table.rows = {{{Span{"Up", Color::kGreen}}}, {{Plain("\x1b[31mEvil")}}};
  EXPECT_EQ(RenderTable(table, 80),
            "┌──────────┐\n"
            "│  State   │\n"
            "├──────────┤\n"
            "│ \x1b[32mUp\x1b[0m       │\n"
            "│ [31mEvil │\n"
            "└──────────┘\n");
}

TEST_F(TableTest, WideCharactersKeepTheFrameAligned) {
  logging::test::ForceColors(false);
  Table table;
  table.headers = {"Peer Node"};
  table.rows = {{{Plain("東京ノード")}}, {{Plain("😀 ok")}}, {{Plain("e\u0301")}}};
  EXPECT_EQ(RenderTable(table, 80),
            "┌────────────┐\n"
            "│ Peer Node  │\n"
            "├────────────┤\n"
            "│ 東京ノード │\n"
            "│ 😀 ok      │\n"
            "│ e\u0301          │\n"
            "└────────────┘\n");
  EXPECT_EQ(DisplayWidth("東京"), 4u);
  EXPECT_EQ(DisplayWidth("e\u0301"), 1u);
}

TEST_F(TableTest, LongCellsWrapAtSixtyOnlyWhenTooWide) {
  logging::test::ForceColors(false);
  std::string words;
  for (int i = 0; i < 14; ++i) words += (i ? " " : "") + std::string("word") + std::to_string(i);
  Table table;
  table.headers = {"Text"};
  table.rows = {{{Plain(words)}}, {{Plain(std::string(70, 'x'))}}};

  const std::string wide = RenderTable(table, 200);
  EXPECT_NE(wide.find(words), std::string::npos);

  const std::string narrow = RenderTable(table, 80);
  EXPECT_EQ(narrow,
            "┌──────────────────────────────────────────────────────────────┐\n"
            "│                             Text                             │\n"
            "├──────────────────────────────────────────────────────────────┤\n"
            "│ word0 word1 word2 word3 word4 word5 word6 word7 word8 word9  │\n"
            "│ word10 word11 word12 word13                                  │\n"
            "│ xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx │\n"
            "│ xxxxxxxxxx                                                   │\n"
            "└──────────────────────────────────────────────────────────────┘\n");
}

TEST_F(TableTest, FramelessBlock) {
  logging::test::ForceColors(false);
  Table block;
  block.frame = false;
  block.cell_align = {Align::kLeft, Align::kLeft};
  block.rows = {{{Plain("Current:")}, {Plain("Yes")}},
                {{Plain("Uplink:")}, {}},
                {{Plain("Organization:")}, {Plain("Acme")}}};
  EXPECT_EQ(RenderTable(block, 80),
            " Current:       Yes\n"
            " Uplink:\n"
            " Organization:  Acme\n");
}

}  // namespace
}  // namespace cv::corva
