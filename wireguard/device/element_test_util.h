// For this package's tests of elements, pools and queues: a borrowed packet that counts how
// often it is released, and an endpoint that is only a name.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "wireguard/conn/conn.h"

namespace cv::wireguard::device::testing_util {

class NamedEndpoint final : public conn::Endpoint {
 public:
  explicit NamedEndpoint(std::string name) : name_(std::move(name)) {}
  void ClearSrc() override {}
  base::Addr DstIP() const override { return {}; }
  std::vector<std::uint8_t> DstToBytes() const override { return {}; }
  std::string DstToString() const override { return name_; }
  base::Addr SrcIP() const override { return {}; }
  std::string SrcToString() const override { return {}; }

 private:
  std::string name_;
};

class CountingPacket final : public conn::BorrowedPacket {
 public:
  std::span<std::uint8_t> Bytes() override { return data_; }
  std::size_t Capacity() const override { return data_.size(); }
  const conn::EndpointPtr& Endpoint() const override { return endpoint_; }
  void Release() override { releases_.fetch_add(1); }

  int releases() const { return releases_.load(); }

 private:
  std::array<std::uint8_t, 64> data_{};
  conn::EndpointPtr endpoint_;
  std::atomic<int> releases_{0};
};

}  // namespace cv::wireguard::device::testing_util
