#include "pkg/runtime/runshared/registration_image.h"

#include <gtest/gtest.h>

#include <string>

#include "pkg/runtime/runshared/runshared_testing.h"

namespace cv::runshared {
namespace {

constexpr const char* kZbarimg = "/usr/bin/zbarimg";
constexpr const char* kLink = "https://corvanet.com/l/a/n/node-7?k=3xYzAbC";

// The width in a PNG's header.
int PngWidth(const base::Bytes& png) {
  if (png.size() < 24) return -1;
  return (png[16] << 24) | (png[17] << 16) | (png[18] << 8) | png[19];
}

TEST(RegistrationImageTest, PngSizesAreClampedAndTheCodeReadsBack) {
  if (!cryptography::testing::IsExecutable(kZbarimg)) GTEST_SKIP() << "zbarimg is missing";
  struct Case {
    int size;
    int want;
  };
  testing::TempDir dir;
  for (const Case& c :
       {Case{50, 128}, Case{0, 256}, Case{-3, 256}, Case{300, 300}, Case{5000, 1024}}) {
    SCOPED_TRACE(c.size);
    auto image = NewRegistrationImage(kLink, kQrMimeTypePNG, c.size);
    ASSERT_TRUE(image.ok()) << image.error().Message();
    ASSERT_TRUE(image->has_value());
    EXPECT_EQ((*image)->mime_type, "image/png");
    EXPECT_EQ((*image)->size, c.want);
    base::Result<base::Bytes> png = base::Base64Decode((*image)->data);
    ASSERT_TRUE(png.ok());
    EXPECT_EQ(PngWidth(*png), c.want);
    testing::WriteWholeFile(dir.File("qr.png"), std::string(png->begin(), png->end()));
    const testsupport::ShellResult read =
        testsupport::RunShell(std::string(kZbarimg) + " -q --raw " +
                              testsupport::ShellQuote(dir.File("qr.png")) + " 2>/dev/null");
    EXPECT_EQ(read.output, std::string(kLink) + "\n");
  }
}

TEST(RegistrationImageTest, TypesOtherThanTheTwo) {
  auto none = NewRegistrationImage(kLink, "", 0);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  auto bad = NewRegistrationImage(kLink, "image/gif", 0);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "unsupported MIME type: image/gif");
  auto text = NewRegistrationImage(kLink, kQrMimeTypeText, 0);
  ASSERT_TRUE(text.ok() && text->has_value());
  EXPECT_EQ((*text)->size,
            static_cast<int>(std::count((*text)->data.begin(), (*text)->data.end(), '\n')));
}

}  // namespace
}  // namespace cv::runshared
