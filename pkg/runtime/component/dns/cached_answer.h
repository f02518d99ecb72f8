// A cached answer served from its stored bytes: where a hit changes them (each record's TTL,
// the OPT record that Pack writes last) and the bytes a hit sends, which are exactly what
// unpacking the stored answer, ageing it, matching its OPT record to the query's and packing it
// again gives.
#pragma once

#include <boost/container/small_vector.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "pkg/dnsmsg/message.h"

namespace cv::component::dns {

struct AnswerLayout {
  boost::container::small_vector<std::uint16_t, 12> ttl_at;  // the records', OPT's excluded
  std::optional<std::uint16_t> opt_at;  // the OPT record's first byte; it runs to the end
};

// The layout of packed, or none when packed is not what packing its own unpacking gives (the
// bytes alone could then differ from the full path's).
std::optional<AnswerLayout> LayoutOfPackedAnswer(std::span<const std::uint8_t> packed);

// Turns answer, stored bytes laid out as layout, into the reply to query: the query's ID when
// it has wire bytes, every TTL lowered by age_seconds (not below 0), no OPT record when the
// query has none and dnsmsg::ReplyEdns's when only the query has one. False, answer unchanged,
// when the reply would exceed max_size.
bool ServeStoredAnswer(std::vector<std::uint8_t>& answer, const AnswerLayout& layout,
                       const dnsmsg::Message& query, std::uint32_t age_seconds,
                       std::size_t max_size);

}  // namespace cv::component::dns
