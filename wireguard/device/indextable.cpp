#include "wireguard/device/indextable.h"

#include <array>

#include "wireguard/device/noise_crypto.h"

namespace cv::wireguard::device {
namespace {

base::Result<std::uint32_t> RandomIndex() {
  std::array<std::uint8_t, 4> bytes;
  CV_RETURN_IF_ERROR(RandomBytes(bytes));
  return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
         std::uint32_t{bytes[3]} << 24;
}

}  // namespace

IndexTable::IndexTable() : random_index_(RandomIndex) {}

void IndexTable::Init() {
  base::MutexLock lock(mutex);
  table.clear();
}

base::Result<std::uint32_t> IndexTable::NewIndexForHandshake(std::shared_ptr<Peer> peer,
                                                             Handshake* handshake) {
  for (;;) {
    CV_ASSIGN_OR_RETURN(const std::uint32_t index, random_index_());
    if (index == 0) continue;
    {
      base::ReaderLock lock(mutex);
      if (table.contains(index)) continue;
    }
    base::MutexLock lock(mutex);
    // Tested again: another thread may have taken the index between the two locks.
    if (table.try_emplace(index, IndexTableEntry{peer, handshake, nullptr}).second) {
      return index;
    }
  }
}

void IndexTable::SwapIndexForKeypair(std::uint32_t index, std::shared_ptr<Keypair> keypair) {
  base::MutexLock lock(mutex);
  auto it = table.find(index);
  if (it == table.end()) return;
  it->second.handshake = nullptr;
  it->second.keypair = std::move(keypair);
}

void IndexTable::Delete(std::uint32_t index) {
  base::MutexLock lock(mutex);
  table.erase(index);
}

IndexTableEntry IndexTable::Lookup(std::uint32_t index) const {
  base::ReaderLock lock(mutex);
  auto it = table.find(index);
  return it == table.end() ? IndexTableEntry{} : it->second;
}

}  // namespace cv::wireguard::device
