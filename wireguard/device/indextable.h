// The device's index table: the random 32-bit indexes this side puts in its handshake messages,
// each naming the handshake in progress or, once the handshake has produced it, the keypair, so
// that a response, cookie reply or transport message finds its peer in one lookup. Safe for any
// number of threads; its lock is the innermost of the engine's lock order.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>

#include "base/mutex.h"
#include "base/result.h"

namespace cv::wireguard::device {

struct Peer;
struct Handshake;
struct Keypair;

// A live entry has a peer and exactly one of handshake and keypair; an absent index gives an
// entry whose fields are all empty.
struct IndexTableEntry {
  std::shared_ptr<Peer> peer;
  Handshake* handshake = nullptr;  // the peer's own, alive as long as peer
  std::shared_ptr<Keypair> keypair;
};

class IndexTable {
 public:
  IndexTable();

  // Forgets every entry.
  void Init();
  // Registers a fresh random index for a handshake in progress; fails only when the random
  // source does. Index 0 is never handed out: a handshake's local_index of 0 means "none held".
  base::Result<std::uint32_t> NewIndexForHandshake(std::shared_ptr<Peer> peer,
                                                   Handshake* handshake);
  // The entry now names keypair (same peer, no handshake); an absent index stays absent.
  void SwapIndexForKeypair(std::uint32_t index, std::shared_ptr<Keypair> keypair);
  // Removes the entry; an absent index is no error.
  void Delete(std::uint32_t index);
  IndexTableEntry Lookup(std::uint32_t index) const;

 private:
  friend class IndexTableTestPeer;

  std::function<base::Result<std::uint32_t>()> random_index_;
  mutable base::SharedMutex mutex;
  std::unordered_map<std::uint32_t, IndexTableEntry> table GUARDED_BY(mutex);
};

}  // namespace cv::wireguard::device
