// The fixture of the DNS rows: a DNS lab per test with a and b started and a's DNS answering
// through b; a failed test prints both nodes' log tails.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/lab/e2e/dns_lab.h"

namespace cv::lab::e2e {

class DNSLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = LabUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    base::Result<std::unique_ptr<DNSLab>> made = DNSLab::Create();
    ASSERT_TRUE(made.ok()) << made.error().Message();
    dns_ = std::move(*made);
    base::Error started = dns_->StartAB();
    ASSERT_FALSE(started) << started.Message();
  }
  void TearDown() override {
    if (dns_ && HasFailure()) dns_->lab().PrintLogTails({kA, kB});
    dns_.reset();
  }

  std::unique_ptr<DNSLab> dns_;
};

}  // namespace cv::lab::e2e
