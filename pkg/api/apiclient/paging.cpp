// The paged reads: node pages and the whole node list, and the two inventory queries with their
// own error value and the target answer's contract.
#include <fmt/format.h>

#include <array>
#include <string_view>
#include <utility>

#include "base/netip.h"
#include "pkg/api/apiclient/client.h"
#include "pkg/api/apiclient/client_state.h"
#include "pkg/api/apiclient/routes.h"
#include "pkg/api/envelopes.h"
#include "pkg/networkinventory/error.h"

namespace cv::apiclient {
namespace {

constexpr std::int64_t kAllNodesPageLimit = 50;
constexpr int kMaxNodePages = 10000;

struct InventoryCode {
  std::string_view code;
  bool retryable;
};
constexpr std::array<InventoryCode, 13> kInventoryCodes{{
    {"timeout", true},
    {"internal", true},
    {"forbidden", false},
    {"throttled", true},
    {"profile_not_up", false},
    {"invalid_request", false},
    {"target_inactive", false},
    {"unauthenticated", false},
    {"target_not_found", false},
    {"inventory_disabled", false},
    {"response_too_large", false},
    {"destination_offline", true},
    {"inventory_unsupported", false},
}};

base::Error ContractError() {
  return networkinventory::NewError(
      std::string(networkinventory::kErrorCodeInternal), true,
      "target inventory response does not match the version 4 contract");
}

}  // namespace

// An inventory code in the answer's error envelope gives the inventory error; anything else
// keeps err as the error mapping made it.
base::Error ClassifyNetworkInventoryClientError(const base::Result<Answer>& outcome,
                                                const base::Error& err) {
  if (!outcome.ok() || outcome->body.empty()) return err;
  base::Result<base::Json> json = base::Parse(outcome->body);
  if (!json.ok()) return err;
  base::Result<api::ErrorEnvelope> envelope = base::Decode<api::ErrorEnvelope>(*json);
  if (!envelope.ok()) return err;
  for (const InventoryCode& row : kInventoryCodes) {
    if (row.code == envelope->code) {
      return networkinventory::NewError(envelope->code, row.retryable, envelope->message);
    }
  }
  return err;
}

// The version 4 contract of a target inventory answer.
base::Error ValidateTargetInventoryResponse(const runshared::Page& page,
                                            const std::string& target_id, std::int64_t offset,
                                            std::int64_t limit, const base::Json& data,
                                            const networkinventory::Page& answer) {
  const base::Json* devices = nullptr;
  if (data.is_object()) {
    auto found = data.find("devices");
    if (found != data.end()) devices = &*found;
  }
  const bool holds =
      answer.target_id == target_id && !answer.src_node_id.empty() && !answer.dst_node_id.empty() &&
      (answer.destination.type == "net" || answer.destination.type == "node") &&
      !answer.destination.id.empty() && !answer.destination.prefixes.empty() &&
      !answer.scan.state.empty() && !answer.scan.coverage.empty() && devices != nullptr &&
      !devices->is_null() && page.offset == offset && page.limit == limit;
  if (!holds) return ContractError();
  for (const std::string& text : answer.destination.prefixes) {
    base::Result<base::Prefix> prefix = base::ParsePrefix(text);
    if (!prefix.ok() || !prefix->Addr().Is4() || prefix->Masked().String() != text) {
      return ContractError();
    }
  }
  return {};
}

base::Result<runtime::NodesPage> Client::GetProfileNodes(const base::Context& ctx,
                                                         const std::string& profile_id,
                                                         const std::string& search, bool favorites,
                                                         std::int64_t offset, std::int64_t limit) {
  Sent sent = state_->Send(ctx, MakeCall(routes::kGetProfileNodes, {profile_id},
                                         {{"q", search},
                                          {"favorites", favorites ? "true" : "false"},
                                          {"offset", std::to_string(offset)},
                                          {"limit", std::to_string(limit)}}));
  if (sent.prepare_error) return sent.prepare_error;
  auto paged = ExtractDataAndPage<runshared::Nodes>(state_->socket_url, sent.outcome);
  if (!paged.ok()) return paged.error();
  runtime::NodesPage page{std::move(paged->first), paged->second, {}};
  auto etag = sent.outcome->headers.find("etag");
  if (etag != sent.outcome->headers.end()) page.etag = etag->second;
  return page;
}

base::Result<runshared::Nodes> Client::GetProfileAllNodes(const base::Context& ctx,
                                                          const std::string& profile_id) {
  runshared::Nodes all;
  std::int64_t offset = 0;
  for (int pages = 0; pages < kMaxNodePages; ++pages) {
    base::Result<runtime::NodesPage> page =
        GetProfileNodes(ctx, profile_id, "", false, offset, kAllNodesPageLimit);
    if (!page.ok()) return page.error();
    all.insert(all.end(), std::make_move_iterator(page->nodes.begin()),
               std::make_move_iterator(page->nodes.end()));
    if (!page->page.has_more || !page->page.next_offset) return all;
    // A server that does not move on would keep this loop going for ever.
    if (*page->page.next_offset <= offset) {
      return base::Errorf("node list paging did not advance at offset {}", offset);
    }
    offset = *page->page.next_offset;
  }
  return base::Errorf("node list paging stopped after {} pages", kMaxNodePages);
}

base::Result<networkinventory::Page> Client::GetProfileTargetInventoryDevices(
    const base::Context& ctx, const std::string& profile_id, const std::string& serial,
    const connectivity::TargetID& target_id, std::int64_t offset, std::int64_t limit) {
  Sent sent = state_->Send(
      ctx, MakeCall(routes::kTargetInventoryDevices, {profile_id, serial, target_id},
                    {{"offset", std::to_string(offset)}, {"limit", std::to_string(limit)}}));
  if (sent.prepare_error) return sent.prepare_error;
  base::Result<Envelope> envelope = ExtractEnvelope(state_->socket_url, sent.outcome);
  if (!envelope.ok()) return ClassifyNetworkInventoryClientError(sent.outcome, envelope.error());
  base::Result<networkinventory::Page> answer =
      base::Decode<networkinventory::Page>(envelope->data);
  if (!answer.ok()) {
    return ClassifyNetworkInventoryClientError(
        sent.outcome, ClassifySuccessEnvelopeError(*sent.outcome, answer.error()));
  }
  if (base::Error err = ValidateTargetInventoryResponse(envelope->page, target_id, offset, limit,
                                                        envelope->data, *answer)) {
    return err;
  }
  const runshared::Page& page = envelope->page;
  answer->page = {page.offset, page.limit, page.total, page.next_offset, page.has_more};
  return answer;
}

base::Result<networkinventory::LocalPage> Client::ListProfileLocalNetworkInventoryDevices(
    const base::Context& ctx, const std::string& profile_id, std::int64_t offset,
    std::int64_t limit) {
  Sent sent = state_->Send(
      ctx, MakeCall(routes::kLocalInventoryDevices, {profile_id},
                    {{"offset", std::to_string(offset)}, {"limit", std::to_string(limit)}}));
  if (sent.prepare_error) return sent.prepare_error;
  auto paged = ExtractDataAndPage<networkinventory::LocalPage>(state_->socket_url, sent.outcome);
  if (!paged.ok()) return ClassifyNetworkInventoryClientError(sent.outcome, paged.error());
  const runshared::Page& page = paged->second;
  paged->first.page = {page.offset, page.limit, page.total, page.next_offset, page.has_more};
  return std::move(paged->first);
}

}  // namespace cv::apiclient
