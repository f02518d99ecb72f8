#include "pkg/runtime/runshared/lifecycle/node_state_store.h"

#include <filesystem>
#include <utility>

#include "base/json_fields.h"
#include "base/mutex.h"

namespace cv::runshared {
namespace {

// The date is stored in UTC whatever offset it is shown in, and read as stored.
base::Time InUtc(const base::Time& time) { return time.UTC(); }
base::Time& InUtc(base::Time& time) { return time; }

template <class V>
void Fields(V& v, base::RecordOf<PersistedNodeLinkState> auto& r) {
  v.Field("linkToggleDate", InUtc(r.link_toggle_date));
}

template <class V>
void Fields(V& v, base::RecordOf<PersistedNodesState> auto& r) {
  v.Entries(r.by_serial);
}

}  // namespace

CV_DEFINE_JSON(PersistedNodeLinkState)
CV_DEFINE_JSON(PersistedNodesState)

NodeStateStore NewNodeStateStore(const filestore::RuntimePaths& paths, logging::Logger log) {
  return NodeStateStore((std::filesystem::path(paths.state_dir) / "nodes.json").string(),
                        paths.read_file, paths.write_file, std::move(log));
}

NodeStateWriter::NodeStateWriter(NodeStateStore store,
                                 std::function<std::optional<PersistedNodesState>()> take,
                                 logging::Logger log, base::Duration interval)
    : store_(std::move(store)), take_(std::move(take)), log_(std::move(log)), interval_(interval) {}

NodeStateWriter::~NodeStateWriter() { Close(); }

void NodeStateWriter::Notify() {
  base::MutexLock lock(mu_);
  pending_ = true;
  if (writing_ || closing_) return;
  writing_ = true;
  thread_.Post([this] { WritePending(); });
}

void NodeStateWriter::Close() {
  {
    base::MutexLock lock(mu_);
    if (closing_) return;
    closing_ = true;
  }
  wake_.NotifyOne();
  thread_.Close();
  WriteTaken();
}

void NodeStateWriter::WriteTaken() {
  std::optional<PersistedNodesState> state = take_();
  if (!state) return;
  if (base::Error err = store_.Save(*state)) {
    log_.Errorf("Error storing node lifecycle state: {}", err);
  }
}

void NodeStateWriter::WritePending() {
  base::MutexLock lock(mu_);
  while (pending_ && !closing_) {
    pending_ = false;
    lock.Unlock();
    WriteTaken();
    lock.Lock();
    // At most one write per interval; Close cuts the pause short and writes what is pending.
    wake_.WaitFor(lock, interval_, [this]() REQUIRES(mu_) { return closing_; });
  }
  writing_ = false;
}

}  // namespace cv::runshared
