#include "wireguard/conn/conn.h"

#include <fmt/format.h>

#include <cstdint>
#include <utility>

namespace cv::wireguard::conn {

std::string PrettyName(const ReceiveBorrowedFunc& fn) {
  if (fn.name.empty()) {
    return fmt::format("{:#x}", reinterpret_cast<std::uintptr_t>(&fn));
  }
  std::string_view name = fn.name;
  // Drop qualification: "conn.(*StdNetBind).receiveIPv4", "conn::UdpBind::receiveIPv4".
  if (std::size_t cut = name.find_last_of(".:"); cut != std::string_view::npos) {
    name.remove_prefix(cut + 1);
  }
  if (name.ends_with("IPv4")) return "v4";
  if (name.ends_with("IPv6")) return "v6";
  return std::string(name);
}

ErrUDPGSODisabled::ErrUDPGSODisabled(std::string on_laddr, base::Error retry_err)
    : on_laddr_(std::move(on_laddr)), retry_err_(std::move(retry_err)) {}

std::string ErrUDPGSODisabled::Message() const {
  return fmt::format("disabled UDP GSO on {}, NIC(s) may not support checksum offload", on_laddr_);
}

std::span<const base::Error> ErrUDPGSODisabled::Causes() const {
  if (!retry_err_) return {};
  return {&retry_err_, 1};
}

base::Error NewErrUDPGSODisabled(std::string on_laddr, base::Error retry_err) {
  return base::Error::From(
      std::make_shared<ErrUDPGSODisabled>(std::move(on_laddr), std::move(retry_err)));
}

}  // namespace cv::wireguard::conn
