#include "pkg/runtime/component/dns/inventory_fetch.h"

#include <optional>
#include <utility>

#include "pkg/runtime/component/dns/inventory_domain.h"

namespace cv::component::dns {

const base::Error ErrInventoryGenerationChanged =
    base::Error::New("network inventory generation changed during pagination");

namespace {

base::Error FetchFailure(const char* text) { return base::Error::New(text); }

// Whether the page answers the request for offset.
bool PageAnswers(const networkinventory::Page& page, const std::string& network_id,
                 const std::string& domain, const std::string& provider_node_id,
                 const std::string& target_id, std::int64_t offset) {
  if (page.dst_node_id != provider_node_id || page.target_id != target_id) return false;
  if (page.destination.type != "net" || page.destination.id != network_id) return false;
  const std::optional<std::string> name = NormalizeNetworkInventoryDomain(page.destination.name);
  if (!name || *name != domain) return false;
  return page.page.offset == offset && page.page.limit == kInventoryPageLimit &&
         page.devices.size() <= static_cast<std::size_t>(kInventoryPageLimit) &&
         !page.src_node_id.empty();
}

base::Result<FetchedInventory> ReadPages(const base::Context& ctx,
                                         runshared::NetworkInventoryService& service,
                                         const std::string& network_id, const std::string& domain,
                                         const std::string& provider_node_id,
                                         const std::string& target_id) {
  FetchedInventory out;
  std::int64_t offset = 0;
  std::uint64_t total = 0;
  std::string src_node_id;
  for (bool first = true;; first = false) {
    base::Result<networkinventory::Page> page = service.QueryDevices(
        ctx, networkinventory::Query{provider_node_id, target_id, offset, kInventoryPageLimit});
    if (!page.ok()) return base::Errorf("querying peer inventory: {}", page.error());
    if (!PageAnswers(*page, network_id, domain, provider_node_id, target_id, offset)) {
      return FetchFailure("peer inventory page identity is inconsistent");
    }
    if (first) {
      total = static_cast<std::uint64_t>(page->page.total);
      out.generation = page->generation;
      if (total > kInventoryMirrorLimit) {
        return FetchFailure("peer inventory exceeds the DNS mirror limit");
      }
    } else if (page->generation != out.generation) {
      return ErrInventoryGenerationChanged;
    } else if (static_cast<std::uint64_t>(page->page.total) != total ||
               page->src_node_id != src_node_id) {
      return FetchFailure("peer inventory pagination changed during fetch");
    }
    src_node_id = page->src_node_id;
    const std::size_t count = page->devices.size();
    for (networkinventory::Device& d : page->devices) out.devices.push_back(std::move(d));
    if (out.devices.size() > total || out.devices.size() > kInventoryMirrorLimit) {
      return FetchFailure("peer inventory returned too many devices");
    }
    const std::optional<std::int64_t>& next = page->page.next_offset;
    if (page->page.has_more) {
      if (!next || *next <= offset || *next != offset + static_cast<std::int64_t>(count)) {
        return FetchFailure("peer inventory next offset is inconsistent");
      }
      offset = *next;
      continue;
    }
    if (next || out.devices.size() != total) {
      return FetchFailure("peer inventory final page is inconsistent");
    }
    return out;
  }
}

}  // namespace

base::Result<FetchedInventory> FetchNetworkInventoryView(
    const base::Context& ctx, runshared::NetworkInventoryService& service,
    const std::string& network_id, const std::string& domain, const std::string& provider_node_id,
    const std::string& target_id) {
  for (int attempt = 1;; ++attempt) {
    base::Result<FetchedInventory> read =
        ReadPages(ctx, service, network_id, domain, provider_node_id, target_id);
    if (read.ok() || !base::Is(read.error(), ErrInventoryGenerationChanged) ||
        attempt == kInventoryFetchAttempts) {
      return read;
    }
  }
}

}  // namespace cv::component::dns
