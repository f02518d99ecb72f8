#include "cmd/corva/cmd/up.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/unique_fd.h"

namespace cv::corva {
namespace {

// The prompt over a pipe holding input, which then ends.
base::Result<profshared::ProfileBrief> Prompt(const std::string& input, std::string& shown) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  base::UniqueFd in(fds[0]);
  EXPECT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(fds[1]);
  std::vector<profshared::ProfileBrief> profiles(3);
  profiles[0].id = "i1", profiles[0].name = "alpha";
  profiles[1].id = "i2", profiles[1].name = "Beta";
  profiles[2].id = "i3", profiles[2].name = "gamma";
  return PromptForCorva(base::Background(), in.get(), Writer::ToText(&shown), profiles);
}

TEST(UpPromptTest, Answers) {
  const struct {
    std::string input;
    std::optional<std::string> chosen;  // none: cancelled
    int invalid;                        // "Invalid selection" lines
  } cases[] = {
      {"2\n", "i2", 0},           {"02\n", "i2", 0},
      {"+3\n", "i3", 0},          {"0\n4\nx\n\n1\n", "i1", 4},
      {" Q \n", std::nullopt, 0}, {"q\n", std::nullopt, 0},
      {"", std::nullopt, 0},      {"2", std::nullopt, 0},
      {"-1\n", std::nullopt, 1},
  };
  for (const auto& c : cases) {
    std::string shown;
    auto chosen = Prompt(c.input, shown);
    if (c.chosen) {
      ASSERT_TRUE(chosen.ok()) << c.input;
      EXPECT_EQ(chosen->id, *c.chosen);
    } else {
      ASSERT_FALSE(chosen.ok()) << c.input;
      EXPECT_TRUE(chosen.error().Is(base::Canceled));
    }
    std::size_t invalid = 0;
    for (std::size_t at = 0; (at = shown.find("Invalid selection. Enter a corva number or q.\n",
                                              at)) != std::string::npos;
         ++at) {
      ++invalid;
    }
    EXPECT_EQ(invalid, static_cast<std::size_t>(c.invalid)) << c.input;
  }
  std::string shown;
  ASSERT_TRUE(Prompt("1\n", shown).ok());
  EXPECT_EQ(shown,
            "Select a corva to activate:\n  1) alpha (i1)\n  2) Beta (i2)\n  3) gamma (i3)\n  q) "
            "Quit\nSelection: ");
}

}  // namespace
}  // namespace cv::corva
