// Answers of the agent turned into results and error values: the error mapping that mirrors the
// server's error table, and the success-envelope decoder.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "pkg/api/apiclient/transport.h"
#include "pkg/runtime/runshared/records/node.h"

namespace cv::apiclient {

// The error of a failed outcome, none for a 2xx answer. endpoint_url names the agent in the
// "cannot connect" message.
base::Error ExtractError(std::string_view endpoint_url, const base::Result<Answer>& outcome);

// The data and page of a success envelope, after ExtractError.
struct Envelope {
  base::Json data;
  runshared::Page page;
};
base::Result<Envelope> ExtractEnvelope(std::string_view endpoint_url,
                                       const base::Result<Answer>& outcome);

template <class T>
base::Result<std::pair<T, runshared::Page>> ExtractDataAndPage(std::string_view endpoint_url,
                                                               const base::Result<Answer>& outcome);

// The message for a 2xx answer whose body did not decode.
base::Error ClassifySuccessEnvelopeError(const Answer& answer, const base::Error& decode_error);
std::string ResponseTarget(const Answer& answer);
bool IsJSONContentType(std::string_view text);
bool LooksLikeHTML(std::string_view bytes);
std::string ResponsePreview(std::string_view bytes);

template <class T>
base::Result<std::pair<T, runshared::Page>> ExtractDataAndPage(
    std::string_view endpoint_url, const base::Result<Answer>& outcome) {
  base::Result<Envelope> envelope = ExtractEnvelope(endpoint_url, outcome);
  if (!envelope.ok()) return envelope.error();
  base::Result<T> data = base::Decode<T>(envelope->data);
  if (!data.ok()) return ClassifySuccessEnvelopeError(*outcome, data.error());
  return std::pair<T, runshared::Page>(std::move(*data), envelope->page);
}

}  // namespace cv::apiclient
