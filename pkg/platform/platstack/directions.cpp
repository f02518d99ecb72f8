#include "pkg/platform/platstack/directions.h"

#include <algorithm>

#include "base/strings.h"

namespace cv::platstack {
namespace {

// Learned flows looked at per new flow when the table is full, so that a flood costs each of
// its packets a few steps at most.
constexpr std::size_t kEvictionLooks = 8;

std::size_t Combine(std::size_t seed, std::size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

}  // namespace

Direction OppositeDirection(Direction direction) {
  return direction == plattun::kDirectionInbound ? plattun::kDirectionOutbound
                                                 : plattun::kDirectionInbound;
}

std::optional<Direction> CanonicalDirection(Direction direction) {
  if (direction == plattun::kDirectionInbound) return plattun::kDirectionInbound;
  if (direction == plattun::kDirectionOutbound) return plattun::kDirectionOutbound;
  return std::nullopt;
}

base::Result<DirectionMask> DirectionMaskFromDirections(const std::vector<Direction>& directions) {
  if (directions.empty()) return base::Error::New("at least one receive direction is required");
  DirectionMask mask = 0;
  for (Direction direction : directions) {
    if (direction == plattun::kDirectionInbound) {
      mask |= kMaskInbound;
    } else if (direction == plattun::kDirectionOutbound) {
      mask |= kMaskOutbound;
    } else {
      return base::Errorf("invalid receive direction {}", base::Quote(direction));
    }
  }
  return mask;
}

bool MaskHolds(DirectionMask mask, Direction direction) {
  if (direction == plattun::kDirectionInbound) return (mask & kMaskInbound) != 0;
  if (direction == plattun::kDirectionOutbound) return (mask & kMaskOutbound) != 0;
  return false;
}

std::size_t SocketKeyHash::operator()(const SocketKey& key) const noexcept {
  std::size_t h = std::hash<base::Addr>{}(key.addr);
  return Combine(h, (std::size_t{key.transport} << 16) | key.port);
}

std::size_t DialKeyHash::operator()(const DialKey& key) const noexcept {
  std::size_t h = std::hash<base::Addr>{}(key.local_addr);
  h = Combine(h, std::hash<base::Addr>{}(key.remote_addr));
  return Combine(h, (std::size_t{key.transport} << 16) | key.remote_port);
}

std::size_t FlowKeyHash::operator()(const FlowKey& key) const noexcept {
  std::size_t h = std::hash<base::Addr>{}(key.local_addr);
  h = Combine(h, std::hash<base::Addr>{}(key.remote_addr));
  return Combine(h, (std::size_t{key.transport} << 32) | (std::size_t{key.local_port} << 16) |
                        key.remote_port);
}

DirectionTables::DirectionTables(std::size_t learned_flow_limit)
    : learned_flow_limit_(learned_flow_limit > 0 ? learned_flow_limit : 1) {}

void DirectionTables::RegisterListener(const SocketKey& key, DirectionMask mask) {
  if (listeners_.insert_or_assign(key, mask).second) AddPortReference(key.transport, key.port);
}

void DirectionTables::UnregisterListener(const SocketKey& key) {
  if (listeners_.erase(key) > 0) DropPortReference(key.transport, key.port);
}

std::optional<DirectionMask> DirectionTables::ListenerMask(const SocketKey& key) const {
  auto it = listeners_.find(key);
  if (it == listeners_.end()) return std::nullopt;
  return it->second;
}

void DirectionTables::RegisterDial(const DialKey& key, Direction direction) {
  DialDirectionReferences& refs = dials_[key];
  if (direction == plattun::kDirectionInbound) {
    ++refs.inbound;
  } else {
    ++refs.outbound;
  }
}

void DirectionTables::UnregisterDial(const DialKey& key, Direction direction) {
  auto it = dials_.find(key);
  if (it == dials_.end()) return;
  std::uint64_t& count =
      direction == plattun::kDirectionInbound ? it->second.inbound : it->second.outbound;
  if (count > 0) --count;
  if (it->second.inbound == 0 && it->second.outbound == 0) dials_.erase(it);
}

std::optional<DialDirectionReferences> DirectionTables::Dial(const DialKey& key) const {
  auto it = dials_.find(key);
  if (it == dials_.end()) return std::nullopt;
  return it->second;
}

std::optional<Direction> DirectionTables::FlowDirection(const FlowKey& key) const {
  auto it = flows_.find(key);
  if (it == flows_.end()) return std::nullopt;
  return it->second.direction;
}

std::optional<Direction> DirectionTables::UseFlow(const FlowKey& key, Clock::time_point now) {
  auto it = flows_.find(key);
  if (it == flows_.end()) return std::nullopt;
  it->second.last_used = now;
  if (it->second.state == FlowState::kLearned) lru_.splice(lru_.begin(), lru_, it->second.lru);
  return it->second.direction;
}

void DirectionTables::LeaveState(FlowMap::iterator it) {
  switch (it->second.state) {
    case FlowState::kLearned:
      lru_.erase(it->second.lru);
      break;
    case FlowState::kRetiring:
      retiring_.erase(it->first);
      break;
    case FlowState::kHeld:
      break;
  }
}

void DirectionTables::MakeLearned(FlowMap::iterator it, Clock::time_point now) {
  it->second.state = FlowState::kLearned;
  it->second.last_used = now;
  lru_.push_front(&it->first);
  it->second.lru = lru_.begin();
}

void DirectionTables::RegisterHeldFlow(const FlowKey& key, Direction direction) {
  auto [it, inserted] = flows_.try_emplace(
      key,
      FlowEntry{.direction = direction, .state = FlowState::kLearned, .last_used = {}, .lru = {}});
  if (inserted) {
    AddPortReference(key.transport, key.local_port);
  } else {
    LeaveState(it);
  }
  it->second.direction = direction;
  it->second.state = FlowState::kHeld;
}

bool DirectionTables::RefreshFlow(const FlowKey& key, Direction direction, Clock::time_point now) {
  auto it = flows_.find(key);
  if (it == flows_.end()) return false;
  it->second.direction = direction;
  it->second.last_used = now;
  switch (it->second.state) {
    case FlowState::kHeld:
      break;
    case FlowState::kLearned:
      lru_.splice(lru_.begin(), lru_, it->second.lru);
      break;
    case FlowState::kRetiring:
      // A packet revived it: it is no longer waiting for its endpoint to go, and it expires
      // like any learned flow once idle.
      retiring_.erase(it->first);
      MakeLearned(it, now);
      break;
  }
  return true;
}

void DirectionTables::AddLearnedFlow(const FlowKey& key, Direction direction,
                                     Clock::time_point now) {
  auto [it, inserted] = flows_.try_emplace(
      key,
      FlowEntry{.direction = direction, .state = FlowState::kLearned, .last_used = {}, .lru = {}});
  if (inserted) AddPortReference(key.transport, key.local_port);
  MakeLearned(it, now);
}

bool DirectionTables::MakeRoom(Clock::time_point now, const FlowEndpointHeld& endpoint_held) {
  const Clock::time_point cutoff = now - kLearnedFlowIdleTimeout;
  for (std::size_t looked = 0; lru_.size() >= learned_flow_limit_; ++looked) {
    if (looked == kEvictionLooks) return false;
    auto oldest = flows_.find(*lru_.back());  // erased by iterator: the key lives in the node
    if (oldest->second.last_used >= cutoff) return false;  // the others are more recent
    if (endpoint_held(oldest->first)) {
      // The protocol stack still uses it: as good as a packet now, and out of the next look's way.
      oldest->second.last_used = now;
      lru_.splice(lru_.begin(), lru_, oldest->second.lru);
      continue;
    }
    lru_.pop_back();
    EraseFlow(oldest);
  }
  return true;
}

bool DirectionTables::LearnFlow(const FlowKey& key, Direction direction, Clock::time_point now,
                                const FlowEndpointHeld& endpoint_held) {
  if (RefreshFlow(key, direction, now)) return true;
  if (!MakeRoom(now, endpoint_held)) return false;
  AddLearnedFlow(key, direction, now);
  return true;
}

void DirectionTables::LearnDialFlow(const FlowKey& key, Direction direction,
                                    Clock::time_point now) {
  if (!RefreshFlow(key, direction, now)) AddLearnedFlow(key, direction, now);
}

bool DirectionTables::HoldFlow(const FlowKey& key) {
  auto it = flows_.find(key);
  if (it == flows_.end()) return false;
  LeaveState(it);
  it->second.state = FlowState::kHeld;
  return true;
}

void DirectionTables::UnregisterFlow(const FlowKey& key) {
  auto it = flows_.find(key);
  if (it == flows_.end()) return;
  LeaveState(it);
  EraseFlow(it);
}

bool DirectionTables::RetireFlow(const FlowKey& key) {
  auto it = flows_.find(key);
  if (it == flows_.end()) return false;
  if (it->second.state == FlowState::kRetiring) return true;
  LeaveState(it);
  it->second.state = FlowState::kRetiring;
  retiring_.insert(key);
  return true;
}

std::vector<FlowKey> DirectionTables::RetiringFlows() const {
  return {retiring_.begin(), retiring_.end()};
}

bool DirectionTables::RemoveRetiringFlow(const FlowKey& key) {
  auto it = flows_.find(key);
  if (it == flows_.end() || it->second.state != FlowState::kRetiring) return false;
  retiring_.erase(key);
  EraseFlow(it);
  return true;
}

std::vector<FlowKey> DirectionTables::IdleLearnedFlows(Clock::time_point cutoff,
                                                       std::size_t max) const {
  std::vector<FlowKey> idle;
  for (auto it = lru_.rbegin(); it != lru_.rend() && idle.size() < max; ++it) {
    if (flows_.at(**it).last_used >= cutoff) break;  // the rest are more recent
    idle.push_back(**it);
  }
  return idle;
}

bool DirectionTables::RemoveIdleLearnedFlow(const FlowKey& key, Clock::time_point cutoff) {
  auto it = flows_.find(key);
  if (it == flows_.end() || it->second.state != FlowState::kLearned ||
      it->second.last_used >= cutoff) {
    return false;
  }
  lru_.erase(it->second.lru);
  EraseFlow(it);
  return true;
}

bool DirectionTables::HasInputEndpoints() const {
  return !listeners_.empty() || !dials_.empty() || !flows_.empty();
}

std::vector<std::uint32_t> DirectionTables::InputPorts() const {
  std::vector<std::uint32_t> ports;
  ports.reserve(port_references_.size());
  for (const auto& entry : port_references_) ports.push_back(entry.first);
  std::sort(ports.begin(), ports.end());
  return ports;
}

void DirectionTables::EraseFlow(FlowMap::iterator it) {
  DropPortReference(it->first.transport, it->first.local_port);
  flows_.erase(it);
}

void DirectionTables::AddPortReference(std::uint8_t transport, std::uint16_t port) {
  if (++port_references_[InputPortKey(transport, port)] == 1) ++input_ports_version_;
}

void DirectionTables::DropPortReference(std::uint8_t transport, std::uint16_t port) {
  auto it = port_references_.find(InputPortKey(transport, port));
  if (it == port_references_.end() || --it->second > 0) return;
  port_references_.erase(it);
  ++input_ports_version_;
}

void DirectionTables::Clear() {
  listeners_.clear();
  dials_.clear();
  lru_.clear();
  retiring_.clear();
  flows_.clear();
  if (!port_references_.empty()) ++input_ports_version_;
  port_references_.clear();
}

}  // namespace cv::platstack
