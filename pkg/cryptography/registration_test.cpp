#include "pkg/cryptography/registration.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/cryptography/cryptography_testing.h"

namespace cv::cryptography {
namespace {

constexpr const char* kZbarimg = "/usr/bin/zbarimg";

// 30 zero bytes, then 1, 0: the number 256, "48" in base 62 after one "0" per zero byte.
Key KeyOf256() {
  KeyBytes bytes{};
  bytes[30] = 1;
  return Key(bytes);
}

std::string SampleLink() {
  base::Result<KeyPair> pair = GenerateKeyPair();
  EXPECT_TRUE(pair.ok());
  return GenerateRegistrationUrl("CV-1234-5678", pair.value_or(KeyPair()).PublicKey(), "", true,
                                 false);
}

TEST(RegistrationUrlTest, Links) {
  const std::string k = std::string(30, '0') + "48";
  KeyBytes sixty_one{};
  sixty_one[31] = 61;
  struct Case {
    const char* name;
    std::string serial;
    Key key;
    std::string host;
    bool is_server;
    bool is_client;
    std::string want;
  };
  const Case cases[] = {
      {"server only", "node-1", KeyOf256(), "go.example", true, false,
       "https://go.example/l/a/n/node-1?k=" + k + "&r=s"},
      {"client only", "node-1", KeyOf256(), "go.example", false, true,
       "https://go.example/l/a/n/node-1?k=" + k + "&r=c"},
      {"both sides", "node-1", KeyOf256(), "go.example", true, true,
       "https://go.example/l/a/n/node-1?k=" + k},
      {"neither side", "node-1", KeyOf256(), "go.example", false, false,
       "https://go.example/l/a/n/node-1?k=" + k},
      {"default host", "node-1", KeyOf256(), "", false, false,
       "https://corvanet.com/l/a/n/node-1?k=" + k},
      {"last symbol of the alphabet", "n", Key(sixty_one), "h", false, false,
       "https://h/l/a/n/n?k=" + std::string(31, '0') + "z"},
      {"serial cannot reach the query", "a/b?k=x#", KeyOf256(), "h", false, false,
       "https://h/l/a/n/a%2Fb%3Fk%3Dx%23?k=" + k},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GenerateRegistrationUrl(c.serial, c.key, c.host, c.is_server, c.is_client), c.want);
  }
}

std::uint32_t BigEndian32(const base::Bytes& bytes, std::size_t at) {
  return (std::uint32_t{bytes[at]} << 24) | (bytes[at + 1] << 16) | (bytes[at + 2] << 8) |
         bytes[at + 3];
}

TEST(RegistrationQrCodeTest, PngDecodesToTheLink) {
  if (!testing::IsExecutable(kZbarimg)) GTEST_SKIP() << "zbarimg is missing";
  const std::string link = SampleLink();
  testing::TempDir dir;
  std::string files;
  for (int size : {128, 301, 1024}) {
    SCOPED_TRACE(size);
    base::Result<base::Bytes> png = GenerateRegistrationQrCodePng(link, size);
    ASSERT_TRUE(png.ok()) << png.error().Message();
    ASSERT_GT(png->size(), 24u);
    EXPECT_EQ(BigEndian32(*png, 16), static_cast<std::uint32_t>(size));  // IHDR width
    EXPECT_EQ(BigEndian32(*png, 20), static_cast<std::uint32_t>(size));  // IHDR height
    const std::string path = dir.File("qr-" + std::to_string(size) + ".png");
    testing::WriteWholeFile(path, std::string(png->begin(), png->end()));
    files += " " + path;
  }
  testsupport::ShellResult zbar =
      testsupport::RunShell(std::string(kZbarimg) + " --raw -q" + files);
  EXPECT_EQ(zbar.exit_code, 0);
  EXPECT_EQ(zbar.output, link + "\n" + link + "\n" + link + "\n");
}

TEST(RegistrationQrCodeTest, PngSizesThatCannotHoldTheCode) {
  const std::string link = SampleLink();
  for (int size : {0, -1, 40, 5000}) {
    SCOPED_TRACE(size);
    EXPECT_FALSE(GenerateRegistrationQrCodePng(link, size).ok());
  }
  EXPECT_FALSE(GenerateRegistrationQrCodePng(std::string(4000, 'x'), 256).ok());
}

// The terminal text drawn back as an image: each character holds two modules, a block being
// light, so that zbarimg can read what a phone would read off the screen.
std::string TextToPgm(const std::string& text, int scale) {
  std::vector<std::vector<bool>> light;  // rows of modules
  std::size_t at = 0;
  std::vector<bool> top;
  std::vector<bool> bottom;
  while (at < text.size()) {
    if (text[at] == '\n') {
      light.push_back(top);
      light.push_back(bottom);
      top.clear();
      bottom.clear();
      ++at;
      continue;
    }
    const std::string_view rest(text.data() + at, text.size() - at);
    bool t = false;
    bool b = false;
    if (rest.starts_with(" ")) {
      at += 1;
    } else if (rest.starts_with("\u2588")) {
      t = b = true;
      at += 3;
    } else if (rest.starts_with("\u2580")) {
      t = true;
      at += 3;
    } else if (rest.starts_with("\u2584")) {
      b = true;
      at += 3;
    } else {
      ADD_FAILURE() << "unexpected character at " << at;
      return "";
    }
    top.push_back(t);
    bottom.push_back(b);
  }
  const std::size_t width = light.empty() ? 0 : light[0].size();
  const std::size_t border = 4;  // white around the drawing, as a terminal window would be
  const std::size_t pixels = (width + 2 * border) * scale;
  const std::size_t height = (light.size() + 2 * border) * scale;
  std::string pgm = "P5\n" + std::to_string(pixels) + " " + std::to_string(height) + "\n255\n";
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < pixels; ++x) {
      const std::size_t row = y / scale;
      const std::size_t col = x / scale;
      bool white = true;
      if (row >= border && row < border + light.size() && col >= border && col < border + width) {
        EXPECT_EQ(light[row - border].size(), width);
        white = light[row - border][col - border];
      }
      pgm += static_cast<char>(white ? 255 : 0);
    }
  }
  return pgm;
}

TEST(RegistrationQrCodeTest, TerminalTextDecodesToTheLink) {
  if (!testing::IsExecutable(kZbarimg)) GTEST_SKIP() << "zbarimg is missing";
  const std::string link = SampleLink();
  base::Result<std::string> text = GenerateRegistrationQrCodeText(link);
  ASSERT_TRUE(text.ok()) << text.error().Message();
  testing::TempDir dir;
  const std::string path = dir.File("qr.pgm");
  testing::WriteWholeFile(path, TextToPgm(*text, 4));
  testsupport::ShellResult zbar =
      testsupport::RunShell(std::string(kZbarimg) + " --raw -q " + path);
  EXPECT_EQ(zbar.exit_code, 0);
  EXPECT_EQ(zbar.output, link + "\n");
}

}  // namespace
}  // namespace cv::cryptography
