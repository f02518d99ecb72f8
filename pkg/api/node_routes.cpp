#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fields.h"
#include "base/strings.h"
#include "pkg/api/body_decode.h"
#include "pkg/api/errors.h"
#include "pkg/api/query_params.h"
#include "pkg/api/route_helpers.h"
#include "pkg/utils/network_spec.h"

namespace cv::api {
namespace {

// {"isFavorite"}: absent and null are the same.
struct UpdateNode {
  std::optional<bool> is_favorite;
};
// {"selectedTargetIds"}: absent and null are "missing".
struct NodeTargetsBody {
  std::optional<std::vector<std::string>> selected_target_ids;
};
// {"selection"}: absent and null are "missing".
struct TargetSelectionBody {
  std::optional<runshared::ConnectivityTargetSelection> selection;
};

template <class V>
void Fields(V& v, base::RecordOf<UpdateNode> auto& r) {
  v.Optional("isFavorite", r.is_favorite);
}
template <class V>
void Fields(V& v, base::RecordOf<NodeTargetsBody> auto& r) {
  v.Optional("selectedTargetIds", r.selected_target_ids);
}
template <class V>
void Fields(V& v, base::RecordOf<TargetSelectionBody> auto& r) {
  v.Optional("selection", r.selection);
}
CV_DEFINE_FROM_JSON(UpdateNode)
CV_DEFINE_FROM_JSON(NodeTargetsBody)
CV_DEFINE_FROM_JSON(TargetSelectionBody)

constexpr std::array<KnownMember, 1> kNodeTargetsMembers = {{{"selectedTargetIds"}}};
constexpr std::array<KnownMember, 1> kSelectionMembers = {{{"selectedTargetIds"}}};
constexpr std::array<KnownMember, 1> kTargetSelectionMembers = {{{"selection", kSelectionMembers}}};
constexpr std::array<KnownMember, 3> kAttachNetworkMembers = {{{"ifName"}, {"type"}, {"name"}}};

constexpr std::int64_t kMaxOffset = std::numeric_limits<std::int64_t>::max();

// The serial of the path, "self" replaced by the own node's; nullopt once an error is written.
std::optional<std::string> ResolveSerial(profiles::ProfilesNodesAPI& nodes, Request& req,
                                         Response& res, const std::string& id) {
  std::string serial(req.Var("serial"));
  if (serial != "self") return serial;
  base::Result<runshared::Node> self = nodes.GetProfileThisNode(req.ctx, id);
  if (!self.ok()) {
    WriteAPIError(res, self.error());
    return std::nullopt;
  }
  return self->serial;
}

// The request's path with offset and limit replaced in its query (keys sorted).
std::string PageURL(const Request& req, std::int64_t offset, std::int64_t limit) {
  auto query = ParseQuery(req.query);
  query["offset"] = {std::to_string(offset)};
  query["limit"] = {std::to_string(limit)};
  return req.path + "?" + EncodeQuery(query);
}

// The inventory page's own page information and the rest of the page.
template <class Page>
void WriteInventoryPage(Response& res, const base::Result<Page>& page) {
  if (!page.ok()) {
    WriteAPIError(res, page.error());
    return;
  }
  base::Json data(*page);
  data.erase("page");
  WriteSuccessWithPage(res, base::Json(page->page), data);
}

// offset and limit of the inventory routes; nullopt once the error is written.
std::optional<std::pair<std::int64_t, std::int64_t>> InventoryPaging(const Request& req,
                                                                     Response& res,
                                                                     std::int64_t default_limit) {
  base::Result<std::int64_t> offset = StrictQueryInteger(req, "offset", 0, 0, kMaxOffset);
  if (!offset.ok()) {
    WriteError(res, 400, "invalid_request", offset.error().Message());
    return std::nullopt;
  }
  base::Result<std::int64_t> limit = StrictQueryInteger(req, "limit", default_limit, 1, 200);
  if (!limit.ok()) {
    WriteError(res, 400, "invalid_request", limit.error().Message());
    return std::nullopt;
  }
  return std::pair(*offset, *limit);
}

// The message of a refused strict body: the deprecated member's own text when the error names
// one of them, else "invalid JSON body: " and the error.
std::string StrictBodyMessage(const base::Error& err, std::span<const std::string_view> deprecated,
                              std::string_view deprecated_format) {
  const std::string text = err.Message();
  for (std::string_view name : deprecated) {
    if (text.find(fmt::format("unknown field \"{}\"", name)) != std::string::npos) {
      return fmt::format(fmt::runtime(deprecated_format), name);
    }
  }
  return "invalid JSON body: " + text;
}

}  // namespace

Handler HandleProfileNodesGet(const RouteDeps& deps) {
  return [nodes = deps.profiles.nodes](Request& req, Response& res) {
    const std::int64_t offset = ParseIntDefault(QueryValue(req, "offset"), 0);
    const std::int64_t limit = ParseIntDefault(QueryValue(req, "limit"), 50);
    base::Result<runtime::NodesPage> page = nodes->GetProfileNodes(
        req.ctx, std::string(req.Var("id")), FirstQueryValue(req, "q"),
        ParseBoolDefault(QueryValue(req, "favorites"), false), offset, limit);
    if (!page.ok()) {
      WriteAPIError(res, page.error());
      return;
    }
    const std::string_view if_none_match = req.headers.Get("If-None-Match");
    if (!if_none_match.empty() && if_none_match == page->etag) {
      res.status = 304;
      res.body.clear();
      return;
    }
    res.headers.Set("ETag", page->etag);
    if (page->page.has_more && page->page.next_offset) {
      res.headers.Set("Link",
                      fmt::format("<{}>; rel=\"next\", <{}>; rel=\"prev\"",
                                  PageURL(req, *page->page.next_offset, limit),
                                  PageURL(req, std::max<std::int64_t>(0, offset - limit), limit)));
    }
    WriteSuccessWithPage(res, base::Json(page->page), base::Json(page->nodes));
  };
}

Handler HandleProfileNodeGet(const RouteDeps& deps) {
  return [nodes = deps.profiles.nodes](Request& req, Response& res) {
    const std::string id(req.Var("id"));
    const std::string serial(req.Var("serial"));
    if (serial == "self") {
      WriteResult(res, nodes->GetProfileThisNode(req.ctx, id));
      return;
    }
    WriteResult(res, nodes->GetProfileNode(req.ctx, id, serial));
  };
}

Handler HandleProfileNodePatch(const RouteDeps& deps) {
  return [nodes = deps.profiles.nodes](Request& req, Response& res) {
    UpdateNode update;
    if (DecodeJSONBody(req.body, {.allow_empty = true}, update)) {
      WriteError(res, 422, "invalid_argument", "invalid JSON body");
      return;
    }
    if (!update.is_favorite) {
      WriteError(res, 400, "invalid_argument", "missing isFavorite");
      return;
    }
    const std::string id(req.Var("id"));
    std::optional<std::string> serial = ResolveSerial(*nodes, req, res, id);
    if (!serial) return;
    WriteResult(res,
                nodes->UpdateProfileNodeFavoriteStatus(req.ctx, id, *serial, *update.is_favorite));
  };
}

Handler HandleProfileNodeConnectivityTargetsPut(const RouteDeps& deps) {
  return [nodes = deps.profiles.nodes, commands = deps.profiles.node_commands](Request& req,
                                                                               Response& res) {
    NodeTargetsBody body;
    if (base::Error err = DecodeStrictJSON(req.body, kNodeTargetsMembers, body)) {
      WriteError(res, 422, "invalid_argument", "invalid JSON body: " + err.Message());
      return;
    }
    if (!body.selected_target_ids) {
      WriteError(res, 422, "invalid_argument", "required field \"selectedTargetIds\" is missing");
      return;
    }
    const std::string id(req.Var("id"));
    std::optional<std::string> serial = ResolveSerial(*nodes, req, res, id);
    if (!serial) return;
    if (commands == nullptr) {
      WriteAPIError(res, ErrNotSupported);
      return;
    }
    runshared::NodeConnectivityTargetUpdate update;
    update.selected_target_ids = std::move(*body.selected_target_ids);
    WriteResult(res, commands->ReplaceProfileNodeConnectivityTargets(req.ctx, id, *serial, update));
  };
}

Handler HandleProfileTargetInventoryDevicesGet(const RouteDeps& deps) {
  return [nodes = deps.profiles.nodes, inventory = deps.profiles.inventory](Request& req,
                                                                            Response& res) {
    auto paging = InventoryPaging(req, res, 50);
    if (!paging) return;
    const std::string id(req.Var("id"));
    std::optional<std::string> serial = ResolveSerial(*nodes, req, res, id);
    if (!serial) return;
    if (inventory == nullptr) {
      WriteAPIError(res, ErrNotSupported);
      return;
    }
    WriteInventoryPage(res, inventory->GetProfileTargetInventoryDevices(
                                req.ctx, id, *serial, std::string(req.Var("targetId")),
                                paging->first, paging->second));
  };
}

Handler HandleProfileLocalNetworkInventoryDevicesGet(const RouteDeps& deps) {
  return [inventory = deps.profiles.inventory](Request& req, Response& res) {
    auto paging = InventoryPaging(req, res, 200);
    if (!paging) return;
    if (inventory == nullptr) {
      WriteAPIError(res, ErrNotSupported);
      return;
    }
    WriteInventoryPage(
        res, inventory->ListProfileLocalNetworkInventoryDevices(req.ctx, std::string(req.Var("id")),
                                                                paging->first, paging->second));
  };
}

Handler HandleProfileConnectivityTargetsGet(const RouteDeps& deps) {
  return [settings = deps.profiles.settings](Request& req, Response& res) {
    WriteResult(res, settings->GetProfileConnectivityTargets(req.ctx, std::string(req.Var("id"))));
  };
}

Handler HandleProfileConnectivityTargetsPost(const RouteDeps& deps) {
  return [settings = deps.profiles.settings](Request& req, Response& res) {
    static constexpr std::array<std::string_view, 3> kDeprecated = {"mode", "modes", "peers"};
    TargetSelectionBody body;
    if (base::Error err = DecodeStrictJSON(req.body, kTargetSelectionMembers, body)) {
      WriteError(res, 422, "invalid_argument",
                 StrictBodyMessage(err, kDeprecated,
                                   "deprecated field \"{}\" is not accepted; use "
                                   "selection.selectedTargetIds"));
      return;
    }
    if (!body.selection) {
      WriteError(res, 422, "invalid_argument", "required field \"selection\" is missing");
      return;
    }
    runshared::ConnectivityTargetUpdate update;
    update.selection = std::move(*body.selection);
    WriteResult(
        res, settings->SetProfileConnectivityTargets(req.ctx, std::string(req.Var("id")), update));
  };
}

Handler HandleProfileNetworksPost(const RouteDeps& deps) {
  return [settings = deps.profiles.settings](Request& req, Response& res) {
    static constexpr std::array<std::string_view, 1> kDeprecated = {"network"};
    runshared::AttachNetworkParams params;
    if (base::Error err = DecodeStrictJSON(req.body, kAttachNetworkMembers, params)) {
      WriteError(res, 422, "invalid_argument",
                 StrictBodyMessage(err, kDeprecated,
                                   "deprecated field \"{}\" is not accepted; use \"ifName\""));
      return;
    }
    if (base::TrimSpace(params.if_name).empty()) {
      WriteError(res, 422, "invalid_argument", "required field \"ifName\" is missing");
      return;
    }
    base::Result<utils::NetworkSpec> spec =
        utils::ParseNetworkSpec(params.if_name, false, false, false, false, true);
    if (!spec.ok()) {
      WriteError(res, 422, "invalid_argument", spec.error().Message());
      return;
    }
    WriteAPIError(res, settings->AttachProfileNetwork(
                           req.ctx, std::string(req.Var("profileId")), spec->if_name, params.type,
                           params.name, std::string(runshared::kAttachedNetworkSourceUser)));
  };
}

Handler HandleProfileNetworksDelete(const RouteDeps& deps) {
  return [settings = deps.profiles.settings](Request& req, Response& res) {
    WriteAPIError(res, settings->DetachProfileNetwork(req.ctx, std::string(req.Var("profileId")),
                                                      std::string(req.Var("networkId"))));
  };
}

Handler HandleProfileNetworksDiscoveredGet(const RouteDeps& deps) {
  return [settings = deps.profiles.settings](Request& req, Response& res) {
    WriteResult(res,
                settings->GetProfileDiscoveredNetworks(req.ctx, std::string(req.Var("profileId"))));
  };
}

Handler HandleProfileNetworksAttachedGet(const RouteDeps& deps) {
  return [settings = deps.profiles.settings](Request& req, Response& res) {
    WriteResult(res,
                settings->GetProfileAttachedNetworks(req.ctx, std::string(req.Var("profileId"))));
  };
}

}  // namespace cv::api
