#include "base/error.h"

#include <gtest/gtest.h>

#include <type_traits>

#include "base/result.h"

namespace cv::base {
namespace {

const Error kErrClosed = Error::New("closed");

class CodeError final : public ErrorPayload {
 public:
  CodeError(int code, Error cause) : code_(code), cause_(std::move(cause)) {}
  std::string Message() const override { return fmt::format("code {}: {}", code_, cause_); }
  std::span<const Error> Causes() const override { return {&cause_, 1}; }
  int code() const { return code_; }

 private:
  int code_;
  Error cause_;
};

TEST(Error, SuccessIsEmpty) {
  Error ok;
  EXPECT_FALSE(ok);
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.Message(), "");
  EXPECT_EQ(fmt::format("{}", ok), "<nil>");
  EXPECT_FALSE(Wrap(ok, "doing x"));
  EXPECT_TRUE(ok.Is(Error()));
}

TEST(Error, WrapChainsMessagesAndKeepsIdentity) {
  Error err = Wrap(Wrap(kErrClosed, "open /dev/net/tun"), "creating tunnel corva0");
  EXPECT_EQ(err.Message(), "creating tunnel corva0: open /dev/net/tun: closed");
  EXPECT_TRUE(err.Is(kErrClosed));
  EXPECT_FALSE(err.Is(Error::New("closed"))) << "identity, not text, decides";
  EXPECT_FALSE(kErrClosed.Is(err));
}

TEST(Error, ErrorfKeepsEveryErrorArgumentAsCause) {
  Error other = Error::New("timeout");
  Error err = Errorf("setting up component {}: {} ({})", "WG", kErrClosed, other);
  EXPECT_EQ(err.Message(), "setting up component WG: closed (timeout)");
  EXPECT_TRUE(Is(err, kErrClosed));
  EXPECT_TRUE(Is(err, other));
  EXPECT_FALSE(Is(Errorf("plain {}", 1), kErrClosed));
}

TEST(Error, AsFindsTypedPayloadThroughWrapping) {
  Error typed = Error::From(std::make_shared<CodeError>(7, kErrClosed));
  Error err = Wrap(typed, "calling");
  ASSERT_NE(err.As<CodeError>(), nullptr);
  EXPECT_EQ(err.As<CodeError>()->code(), 7);
  EXPECT_TRUE(err.Is(kErrClosed));
  EXPECT_EQ(Wrap(kErrClosed, "x").As<CodeError>(), nullptr);
  EXPECT_EQ(err.Message(), "calling: code 7: closed");
}

Result<int> Half(int v) {
  if (v % 2) return Errorf("{} is odd", v);
  return v / 2;
}

Error Quarter(int v, int& out) {
  CV_ASSIGN_OR_RETURN(int half, Half(v));
  CV_ASSIGN_OR_RETURN(out, Half(half));
  return {};
}

// An Error tests true when it failed; a Result has no test of its own, so that `if (result)`
// cannot be read the wrong way round: callers ask ok().
static_assert(std::is_constructible_v<bool, Error>);
static_assert(!std::is_constructible_v<bool, Result<int>>);

TEST(Result, ValueOrErrorPropagates) {
  EXPECT_EQ(Half(4).value(), 2);
  EXPECT_EQ(Half(3).error().Message(), "3 is odd");
  EXPECT_EQ(Half(3).value_or(-1), -1);
  int out = 0;
  EXPECT_FALSE(Quarter(8, out));
  EXPECT_EQ(out, 2);
  EXPECT_EQ(Quarter(6, out).Message(), "3 is odd");
}

TEST(ResultDeathTest, ReadingTheValueOfAFailureAbortsWithItsText) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Result<std::string> failed = Wrap(Error::New("disk full"), "saving");
  EXPECT_DEATH(static_cast<void>(failed.value()), "value of a failed Result: saving: disk full");
  EXPECT_DEATH(static_cast<void>(*failed), "value of a failed Result: saving: disk full");
  EXPECT_DEATH(static_cast<void>(failed->size()), "value of a failed Result: saving: disk full");
  EXPECT_DEATH(static_cast<void>(Half(3).value()), "value of a failed Result: 3 is odd");
}

}  // namespace
}  // namespace cv::base
