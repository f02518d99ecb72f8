// libFuzzer target: any byte string goes through the STUN classification, the decoder, every
// attribute reader and both checks; a decoded message must encode back to the same bytes and
// agree with the classification. The same bytes are also read as a STUN URI.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "pkg/stun/attributes.h"
#include "pkg/stun/message.h"
#include "pkg/stun/uri.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  const bool is_message = cv::stun::IsMessage(input);
  auto decoded = cv::stun::Message::Decode(input);
  if (decoded.ok()) {
    const cv::stun::Message& m = *decoded;
    if (!std::equal(m.Raw().begin(), m.Raw().end(), input.begin(), input.end())) std::abort();
    // A decoded message is STUN unless a FINGERPRINT fails.
    if (!is_message && m.CheckFingerprint().ok()) std::abort();
    cv::stun::XorMappedAddress mapped;
    mapped.GetFrom(m).IgnoreError();  // any outcome is fine; reading must stay in bounds
    cv::stun::ErrorCodeAttr code;
    code.GetFrom(m).IgnoreError();
    cv::stun::TransactionTransmitCounterAttr counter;
    counter.GetFrom(m).IgnoreError();
    cv::stun::ICEControllingAttr controlling;
    controlling.GetFrom(m).IgnoreError();
    m.CheckMessageIntegrity("VOkJxbRl1RmTxUk/WvJxBt").IgnoreError();
    (void)cv::stun::GetUsername(m);
  }
  (void)cv::stun::ParseURI(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
