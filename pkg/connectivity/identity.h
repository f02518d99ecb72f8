// Content-derived identifiers of the connectivity policy. A TargetID names one destination, a
// RouteID one compiled route: the first 12 bytes of the BLAKE2s-256 digest of a canonical JSON
// identity record (RFC 8785), in unpadded base64url, so always 16 characters. The controller
// and the local API exchange these identifiers, so the same content must give the same text in
// every implementation: the derivation is a wire contract and must not change.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/netip.h"
#include "base/result.h"
#include "pkg/connectivity/blake2s.h"
#include "pkg/connectivity/traffic_selector.h"

namespace cv::connectivity {

using TargetID = std::string;
using RouteID = std::string;

inline constexpr std::size_t kIDLength = 16;  // of every TargetID and RouteID

// An id's text held in place, for callers that keep many ids before they need them as strings:
// no heap block of its own.
struct IDText {
  std::array<char, kIDLength> chars{};

  std::string_view View() const { return {chars.data(), chars.size()}; }
  friend bool operator==(const IDText&, const IDText&) = default;
};

// A manifest entity; type words such as "node", "net", "user", "group", "tag", "zone".
struct SubjectRef {
  std::string type;
  std::string id;

  friend auto operator<=>(const SubjectRef&, const SubjectRef&) = default;
};

// What identifies a route. Inputs need not be normalised: BuildRouteID trims, lower-cases,
// masks, sorts and merges them first, so equivalent routes get the same RouteID.
struct RouteIdentityInput {
  std::string src_node_id;
  std::string dst_node_id;
  SubjectRef src;
  SubjectRef dst;
  std::vector<base::Prefix> src_prefixes;
  std::vector<base::Prefix> dst_prefixes;
  // Empty lists stand for the source and destination prefixes.
  std::vector<base::Prefix> packet_src_prefixes;
  std::vector<base::Prefix> packet_dst_prefixes;
  std::string source_network_mode;  // "reachable" or "private" in manifests
  TrafficSelector traffic_selector;
};

// Ids made many at a time are digested side by side in batches of this many texts: a few
// digest widths, whose texts stay in cache.
inline constexpr std::size_t kIDDigestBatchSize = 32;

// The type is trimmed and lower-cased, the id only trimmed; neither may be empty.
base::Result<TargetID> BuildTargetID(std::string_view destination_type,
                                     std::string_view destination_id);
// Why BuildTargetID would fail for these arguments, with its very error, or none; without
// the digest, for callers that need the id only later and the failure at once.
base::Error TargetIDError(std::string_view destination_type, std::string_view destination_id);
// BuildTargetID of each destination (type, id), in order, with the digests taken side by side.
std::vector<base::Result<TargetID>> BuildTargetIDs(
    std::span<const std::pair<std::string_view, std::string_view>> destinations);

base::Result<RouteID> BuildRouteID(const RouteIdentityInput& input);

// The ids of routes that share their subjects, source prefixes, source network mode and traffic
// selector, as the routes of one policy do: those parts are normalised and written once, so an id
// costs the route's own parts and the digest. ID gives what BuildRouteID gives for the input of
// these shared parts and the route's own, errors included.
class RouteIdentities {
 public:
  RouteIdentities() = default;  // Reset before the first ID
  RouteIdentities(const SubjectRef& src, const SubjectRef& dst,
                  std::span<const base::Prefix> src_prefixes, std::string_view source_network_mode,
                  const TrafficSelector& traffic_selector);

  // Takes other shared parts; a part equal to one of the two given last keeps its normalised
  // text, so the routes of policies that follow one another with one source, say, write it once.
  void Reset(const SubjectRef& src, const SubjectRef& dst,
             std::span<const base::Prefix> src_prefixes, std::string_view source_network_mode,
             const TrafficSelector& traffic_selector);

  // Empty packet lists stand for the source and destination prefixes.
  base::Result<RouteID> ID(std::string_view src_node_id, std::string_view dst_node_id,
                           std::span<const base::Prefix> dst_prefixes,
                           std::span<const base::Prefix> packet_src_prefixes = {},
                           std::span<const base::Prefix> packet_dst_prefixes = {});

  // Ids digested in batches, side by side, for callers that make many: Add checks the route's
  // parts and keeps its text, failing as ID would, and TakeIDs gives the ids of the texts kept
  // since it was last called, in the order they were added, held in place. Reset leaves kept
  // texts alone.
  base::Error Add(std::string_view src_node_id, std::string_view dst_node_id,
                  std::span<const base::Prefix> dst_prefixes,
                  std::span<const base::Prefix> packet_src_prefixes = {},
                  std::span<const base::Prefix> packet_dst_prefixes = {});
  // Whether enough texts are kept for a batch that fills the digest's lanes.
  bool Full() const { return batch_ends_.size() >= kIDDigestBatchSize; }
  // Valid until the next TakeIDs.
  std::span<const IDText> TakeIDs();

 private:
  // Appends the route's canonical text to out, or leaves out as it was and gives why not.
  base::Error WriteText(std::string& out, std::string_view src_node_id,
                        std::string_view dst_node_id, std::span<const base::Prefix> dst_prefixes,
                        std::span<const base::Prefix> packet_src_prefixes,
                        std::span<const base::Prefix> packet_dst_prefixes);

  // One shared part as given, its canonical text, why it cannot be normalised and whether its
  // text is not UTF-8; with its normal form where the ids need more than the text.
  template <class Given, class Normal = std::monostate>
  struct Part {
    std::optional<Given> given;
    std::string text;
    base::Error error;
    base::Error text_error;
    Normal normal;
  };
  // A shared part as given last and as given the time before: the two directions of a policy
  // often come one after the other, swapping the sides and their parts.
  template <class Given, class Normal = std::monostate>
  struct RecentParts {
    Part<Given, Normal> last;
    Part<Given, Normal> before;
  };

  RecentParts<SubjectRef> src_;
  RecentParts<SubjectRef> dst_;
  // Normal: masked, sorted, distinct.
  RecentParts<std::vector<base::Prefix>, std::vector<base::Prefix>> src_prefixes_;
  RecentParts<std::string> mode_;  // the member with its comma, or nothing for no mode
  RecentParts<TrafficSelector> selector_;
  // Working memory kept between ids.
  std::vector<base::Prefix> dst_prefixes_;
  std::vector<base::Prefix> packet_prefixes_;
  std::string dst_prefixes_text_;
  std::string packet_src_prefixes_text_;
  std::string text_;
  // The texts kept by Add, one after another, and where each ends; then what TakeIDs makes of
  // them.
  std::string batch_text_;
  std::vector<std::size_t> batch_ends_;
  std::vector<std::string_view> batch_texts_;
  std::vector<Blake2sDigest> batch_digests_;
  std::vector<IDText> batch_ids_;
};

// Whether id has the form of a derived identifier; label names its kind in the error
// ("target" gives "target ID must not be empty").
base::Error ValidateID(std::string_view id, std::string_view label);

}  // namespace cv::connectivity
