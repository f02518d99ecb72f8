#include "wireguard/device/pool.h"

#include <algorithm>
#include <functional>
#include <memory>

namespace cv::wireguard::device {
namespace {

// A container is exclusively ours when it comes out of the pool; make its signal "unlocked"
// whether the last user left it locked or not. Nothing waits on a pooled container, and its last
// release happened before it was pooled.
template <class Container>
Container* ResetContainer(Container* container) {
  std::destroy_at(&container->mutex);
  std::construct_at(&container->mutex);
  return container;
}

}  // namespace

Pools::Pools(std::size_t batch_size)
    : inbound_containers_(
          0, [batch_size] { return std::make_unique<QueueInboundElementsContainer>(batch_size); }),
      outbound_containers_(
          0, [batch_size] { return std::make_unique<QueueOutboundElementsContainer>(batch_size); }),
      message_buffers_(0, [] { return std::make_unique<MessageBuffer>(); }),  // zeroed
      unsplit_buffers_(0, [] { return std::make_unique<std::vector<std::uint8_t>>(); }),
      inbound_elements_(0, [] { return std::make_unique<QueueInboundElement>(); }),
      outbound_elements_(0, [] { return std::make_unique<QueueOutboundElement>(); }) {}

QueueInboundElementsContainer* Pools::GetInboundElementsContainer() {
  return ResetContainer(inbound_containers_.Get());
}

QueueOutboundElementsContainer* Pools::GetOutboundElementsContainer() {
  return ResetContainer(outbound_containers_.Get());
}

void Pools::PutInboundElementsContainer(QueueInboundElementsContainer* container) {
  container->elems.clear();
  inbound_containers_.Put(container);
}

void Pools::PutOutboundElementsContainer(QueueOutboundElementsContainer* container) {
  container->elems.clear();
  if (!container->unsplit.empty()) {
    unsplit_buffers_.PutEach(container->unsplit, [](const UnsplitRun& run) { return run.bytes; });
    container->unsplit.clear();
  }
  outbound_containers_.Put(container);
}

MessageBuffer* Pools::GetMessageBuffer() { return message_buffers_.Get(); }

void Pools::PutMessageBuffer(MessageBuffer* buffer) { message_buffers_.Put(buffer); }

std::vector<std::uint8_t>* Pools::GetUnsplitBuffer() { return unsplit_buffers_.Get(); }

void Pools::PutUnsplitBuffer(std::vector<std::uint8_t>* buffer) { unsplit_buffers_.Put(buffer); }

QueueInboundElement* Pools::GetInboundElement() { return inbound_elements_.Get(); }

void Pools::PutInboundElement(QueueInboundElement* element) {
  ClearInboundElement(element);
  inbound_elements_.Put(element);
}

QueueOutboundElement* Pools::GetOutboundElement() { return outbound_elements_.Get(); }

void Pools::GetOutboundElements(std::span<QueueOutboundElement*> out) {
  outbound_elements_.GetEach(
      out.size(), [&](std::size_t i, QueueOutboundElement* element) { out[i] = element; });
  message_buffers_.GetEach(out.size(),
                           [&](std::size_t i, MessageBuffer* buffer) { out[i]->buffer = buffer; });
}

void Pools::PutOutboundElement(QueueOutboundElement* element) {
  ClearOutboundElement(element);
  outbound_elements_.Put(element);
}

void Pools::ClearOutboundElement(QueueOutboundElement* element) {
  element->buffer = nullptr;
  element->packet = {};
  element->keypair.reset();
  element->peer = nullptr;
}

void Pools::ClearInboundElement(QueueInboundElement* element) {
  element->buffer = nullptr;
  element->packet = {};
  element->keypair.reset();
  element->endpoint.reset();
  element->borrowed_packet = nullptr;
  element->msg_type = 0;
}

void Pools::PutInboundBatch(QueueInboundElementsContainer* container) {
  for (QueueInboundElement* element : container->elems) {
    element->ReleasePacket(*this);
    ClearInboundElement(element);
  }
  inbound_elements_.PutEach(container->elems, std::identity{});
  PutInboundElementsContainer(container);
}

void Pools::PutOutboundBatch(QueueOutboundElementsContainer* container) {
  std::vector<QueueOutboundElement*>& elements = container->elems;
  // A batch with an element without a buffer (none on the data path) returns them one by one.
  if (std::ranges::all_of(elements, [](const QueueOutboundElement* e) { return e->buffer; })) {
    message_buffers_.PutEach(elements, [](const QueueOutboundElement* e) { return e->buffer; });
  } else {
    for (QueueOutboundElement* element : elements) {
      if (element->buffer != nullptr) PutMessageBuffer(element->buffer);
    }
  }
  for (QueueOutboundElement* element : elements) ClearOutboundElement(element);
  outbound_elements_.PutEach(elements, std::identity{});
  PutOutboundElementsContainer(container);
}

Pools::Stats Pools::GetStats() const {
  Stats stats;
  const auto add = [&](const auto& pool) {
    stats.created += pool.Created();
    stats.outstanding += pool.Count();
  };
  add(inbound_containers_);
  add(outbound_containers_);
  add(message_buffers_);
  add(unsplit_buffers_);
  add(inbound_elements_);
  add(outbound_elements_);
  return stats;
}

}  // namespace cv::wireguard::device
