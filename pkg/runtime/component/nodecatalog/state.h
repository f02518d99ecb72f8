// State: what the node catalog persists in "nodecatalog.json" (the user's favourite nodes and
// the DNS domain of node names), and the normalisations of domains, addresses and names.
// Plain values and pure functions.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_fwd.h"
#include "pkg/msg/conventions.h"

namespace cv::component::nodecatalog {

inline constexpr std::string_view kDefaultDomain = "corva";

struct State {
  msg::NullableList<std::string> favorite_node_ids;  // "favoriteNodeIds"; null by default
  std::string domain{kDefaultDomain};                // "domain"

  // Favourites sorted and de-duplicated (an absent list stays absent), domain normalised.
  State Clone() const;
  // Refuses an empty favourite id.
  base::Error Validate() const;

  friend bool operator==(const State&, const State&) = default;
};

void to_json(base::Json& j, const State& v);
void from_json(const base::Json& j, State& v);

// Trimmed, without leading and trailing dots, lower-cased; "corva" when nothing is left.
std::string NormalizeDomain(std::string_view domain);
// The canonical text of an address or of a prefix's address; empty for anything else.
std::string NormalizeAddress(std::string_view address);
// name.domain with the name trimmed, stripped of dots and lower-cased; empty for an empty name.
std::string BuildFQDN(std::string_view name, std::string_view domain);

}  // namespace cv::component::nodecatalog
