#include "pkg/runtime/runshared/node_state_store.h"

#include <filesystem>
#include <stdexcept>
#include <utility>

namespace cv::runshared {

void to_json(base::Json& j, const PersistedNodesState& v) {
  j = base::Json::object();
  for (const auto& [serial, state] : v.by_serial) {
    j[serial] = base::Json{{"linkToggleDate", state.link_toggle_date.UTC()}};
  }
}

void from_json(const base::Json& j, PersistedNodesState& v) {
  v.by_serial.clear();
  if (j.is_null()) return;
  if (!j.is_object()) throw std::runtime_error("node states must be a JSON object");
  for (const auto& [serial, entry] : j.items()) {
    if (!entry.is_object()) throw std::runtime_error("node state must be a JSON object");
    PersistedNodeLinkState state;
    if (auto it = entry.find("linkToggleDate"); it != entry.end() && !it->is_null()) {
      state.link_toggle_date = it->get<base::Time>();
    }
    v.by_serial[serial] = state;
  }
}

NodeStateStore NewNodeStateStore(const filestore::RuntimePaths& paths, logging::Logger log) {
  return NodeStateStore((std::filesystem::path(paths.state_dir) / "nodes.json").string(),
                        paths.read_file, paths.write_file, std::move(log));
}

NodeStateWriter::NodeStateWriter(NodeStateStore store,
                                 std::function<std::optional<PersistedNodesState>()> take,
                                 logging::Logger log, base::Duration interval)
    : store_(std::move(store)),
      take_(std::move(take)),
      log_(std::move(log)),
      interval_(interval),
      thread_([this] { Run(); }) {}

NodeStateWriter::~NodeStateWriter() { Close(); }

void NodeStateWriter::Notify() {
  {
    std::lock_guard lock(mu_);
    pending_ = true;
  }
  wake_.notify_one();
}

void NodeStateWriter::Close() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void NodeStateWriter::WriteTaken() {
  std::optional<PersistedNodesState> state = take_();
  if (!state) return;
  if (base::Error err = store_.Save(*state)) {
    log_.Errorf("Error storing node lifecycle state: {}", err);
  }
}

void NodeStateWriter::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return pending_ || closing_; });
    const bool last = closing_;
    pending_ = false;
    lock.unlock();
    WriteTaken();
    lock.lock();
    if (last) return;
    // At most one write per interval; Close cuts the pause short and writes what is pending.
    wake_.wait_for(lock, interval_, [this] { return closing_; });
  }
}

}  // namespace cv::runshared
