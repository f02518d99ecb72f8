// "nodes.json": the link toggle dates of the node list, kept across restarts. One JSON object
// keyed by node serial, ascending, each value {"linkToggleDate": RFC 3339 in UTC}; "{}" when
// empty. NodeStateWriter writes the newest table on a thread started for the writes, at most once
// per interval, so that callers never wait for the file.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/mutex.h"
#include "base/on_demand_pool.h"
#include "base/time.h"
#include "logging/logger.h"
#include "pkg/filestore/paths.h"
#include "pkg/filestore/state_store.h"

namespace cv::runshared {

struct PersistedNodeLinkState {
  base::Time link_toggle_date;  // zero when the entry has none; never restored then

  friend bool operator==(const PersistedNodeLinkState&, const PersistedNodeLinkState&) = default;
};

struct PersistedNodesState {
  std::map<std::string, PersistedNodeLinkState> by_serial;

  PersistedNodesState Clone() const { return *this; }

  friend bool operator==(const PersistedNodesState&, const PersistedNodesState&) = default;
};

// Null or an empty input reads as no entries (a null entry as one without a date); a malformed
// object fails.
void to_json(base::Json& j, const PersistedNodeLinkState& v);
void from_json(const base::Json& j, PersistedNodeLinkState& v);
void to_json(base::Json& j, const PersistedNodesState& v);
void from_json(const base::Json& j, PersistedNodesState& v);

using NodeStateStore = filestore::StateStore<PersistedNodesState>;

// "nodes.json" in the paths' state folder, through the paths' file functions.
NodeStateStore NewNodeStateStore(const filestore::RuntimePaths& paths, logging::Logger log);

class NodeStateWriter {
 public:
  // take gives a copy of the table when it changed since the last take, else nothing; it is
  // called on the writer's thread (or, for the last write, the closing one) without any lock of
  // the writer held.
  NodeStateWriter(NodeStateStore store, std::function<std::optional<PersistedNodesState>()> take,
                  logging::Logger log, base::Duration interval);
  ~NodeStateWriter();
  NodeStateWriter(const NodeStateWriter&) = delete;
  NodeStateWriter& operator=(const NodeStateWriter&) = delete;

  // The table changed.
  void Notify();
  // Ends the writes, then writes what is pending. Only the first call acts.
  void Close();

 private:
  // On the writer's thread: writes while changes are pending, one write per interval.
  void WritePending();
  void WriteTaken();

  NodeStateStore store_;
  std::function<std::optional<PersistedNodesState>()> take_;
  logging::Logger log_;
  base::Duration interval_;
  base::Mutex mu_;
  base::CondVar wake_;
  bool pending_ GUARDED_BY(mu_) = false;
  bool writing_ GUARDED_BY(mu_) = false;  // a WritePending is queued or running
  bool closing_ GUARDED_BY(mu_) = false;
  // Last: its thread runs WritePending, which uses everything above.
  base::OnDemandPool thread_{"node-state", 1};
};

}  // namespace cv::runshared
