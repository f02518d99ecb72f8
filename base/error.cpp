#include "base/error.h"

#include <fmt/format.h>

namespace cv::base {
namespace {

class TextError final : public ErrorPayload {
 public:
  explicit TextError(std::string message) : message_(std::move(message)) {}
  std::string Message() const override { return message_; }

 private:
  std::string message_;
};

class FormattedError final : public ErrorPayload {
 public:
  FormattedError(std::string message, std::vector<Error> causes)
      : message_(std::move(message)), causes_(std::move(causes)) {}
  std::string Message() const override { return message_; }
  std::span<const Error> Causes() const override { return causes_; }

 private:
  std::string message_;
  std::vector<Error> causes_;
};

class WrappedError final : public ErrorPayload {
 public:
  WrappedError(std::string context, Error cause)
      : context_(std::move(context)), cause_(std::move(cause)) {}
  std::string Message() const override { return context_ + ": " + cause_.Message(); }
  std::span<const Error> Causes() const override { return {&cause_, 1}; }

 private:
  std::string context_;
  Error cause_;
};

}  // namespace

Error Error::New(std::string message) {
  return From(std::make_shared<TextError>(std::move(message)));
}

Error Error::From(std::shared_ptr<const ErrorPayload> payload) {
  Error err;
  err.payload_ = std::move(payload);
  return err;
}

std::string Error::Message() const { return payload_ ? payload_->Message() : std::string(); }

std::span<const Error> Error::Causes() const {
  return payload_ ? payload_->Causes() : std::span<const Error>();
}

bool Error::Is(const Error& target) const {
  if (!payload_ || !target.payload_) return !payload_ && !target.payload_;
  if (payload_ == target.payload_) return true;
  for (const Error& cause : payload_->Causes()) {
    if (cause.Is(target)) return true;
  }
  return false;
}

Error Wrap(const Error& cause, std::string_view context) {
  if (!cause) return cause;
  return Error::From(std::make_shared<WrappedError>(std::string(context), cause));
}

namespace detail {
Error MakeFormatted(std::string message, std::vector<Error> causes) {
  return Error::From(std::make_shared<FormattedError>(std::move(message), std::move(causes)));
}
}  // namespace detail

}  // namespace cv::base

fmt::format_context::iterator fmt::formatter<cv::base::Error>::format(
    const cv::base::Error& err, fmt::format_context& ctx) const {
  std::string text = err ? err.Message() : std::string("<nil>");
  return fmt::formatter<std::string_view>::format(text, ctx);
}
