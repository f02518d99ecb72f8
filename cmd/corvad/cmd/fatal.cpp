#include "cmd/corvad/cmd/fatal.h"

#include <memory>
#include <span>
#include <string>

namespace cv::corvad {
namespace {

class FatalPayload final : public base::ErrorPayload {
 public:
  explicit FatalPayload(base::Error cause) : cause_(std::move(cause)) {}
  std::string Message() const override { return cause_.Message(); }
  std::span<const base::Error> Causes() const override { return {&cause_, 1}; }

 private:
  base::Error cause_;
};

}  // namespace

base::Error Fatal(const base::Error& cause) {
  return base::Error::From(std::make_shared<FatalPayload>(cause));
}

bool IsFatal(const base::Error& err) { return err.As<FatalPayload>() != nullptr; }

}  // namespace cv::corvad
