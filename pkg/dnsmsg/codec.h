// Packing and unpacking DNS messages. Pack compresses the owner names and the names inside NS,
// CNAME, PTR, MX and SOA rdata (case-sensitively, so every name keeps its case); Unpack reads
// compression anywhere a name may stand, and refuses what a hostile sender could use: pointers
// that do not point back, names over 255 bytes, label types 0x40 and 0x80, rdata that overruns
// its length, counts the bytes cannot hold (checked before allocating), a second or misplaced
// OPT record and trailing bytes. Stateless; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"
#include "pkg/dnsmsg/message.h"

namespace cv::dnsmsg {

base::Result<std::vector<std::uint8_t>> Pack(const Message& m);

// The message with its wire bytes kept in Message::wire.
base::Result<Message> Unpack(std::span<const std::uint8_t> wire);

}  // namespace cv::dnsmsg
