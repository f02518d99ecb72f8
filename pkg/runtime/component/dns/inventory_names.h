// The names of inventoried devices under their network's domain: the MAC alias (12 lower-case
// hex digits) and the host-name aliases. The mirror's Resolve and CanUseResponseCache, which
// answer them, are defined in inventory_names.cpp next to these rules.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/networkinventory/records.h"

namespace cv::component::dns {

inline constexpr std::uint32_t kInventoryAnswerTTL = 60;

// "001a2b3c4d5e.<domain>" for a MAC-48 in one of the forms 00:1A:..., 00-1A-..., 001A.2B3C.4D5E.
std::optional<std::string> NetworkInventoryMACAlias(std::string_view mac,
                                                    const std::string& domain);
// With the domain lan.example: printer and Printer.local give printer.lan.example,
// nas.office.local gives nas.office.lan.example, printer.lan.example stays, printer.home none.
std::optional<std::string> NetworkInventoryAlias(std::string_view hostname,
                                                 const std::string& domain);
// Every alias of the device under domain, each once.
std::vector<std::string> NetworkInventoryDeviceAliases(const networkinventory::Device& device,
                                                       const std::string& domain);

}  // namespace cv::component::dns
