// The JSON answers of the local API and the one mapping from error values to a status, a stable
// code and a message.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "pkg/api/http_types.h"

namespace cv::api {

// {"status": "success", "data": ...}: data may be any JSON value, null included.
struct SuccessEnvelope {
  std::string status = "success";
  base::Json data;
};
// {"status": "success", "page": ..., "data": ...}: a page of a list.
struct SuccessWithPageEnvelope {
  std::string status = "success";
  base::Json page;
  base::Json data;
};
// {"status": "error", "code": ..., "message": ...}.
struct ErrorEnvelope {
  std::string status = "error";
  std::string code;
  std::string message;
};
void to_json(base::Json& j, const SuccessEnvelope& v);
void from_json(const base::Json& j, SuccessEnvelope& v);
void to_json(base::Json& j, const SuccessWithPageEnvelope& v);
void from_json(const base::Json& j, SuccessWithPageEnvelope& v);
void to_json(base::Json& j, const ErrorEnvelope& v);
void from_json(const base::Json& j, ErrorEnvelope& v);

// The status and code that WriteAPIError answers for err (err not empty), and the message.
struct APIErrorAnswer {
  int status = 0;
  std::string code;
  std::string message;
};
APIErrorAnswer MapAPIError(const base::Error& err);

// The value as compact JSON in base::EncodeJSONText's form: invalid UTF-8 replaced, "<", ">",
// "&", U+2028 and U+2029 escaped.
std::string CompactJSON(const base::Json& value);
// CompactJSON, then a newline; Content-Type "application/json".
void WriteJSON(Response& res, int status, const base::Json& value);
// {"status": "error", "code": code, "message": message}.
void WriteError(Response& res, int status, std::string_view code, std::string_view message);
// 204 without body for no error, else the mapped error envelope.
void WriteAPIError(Response& res, const base::Error& err);
// {"status": "success", "data": data} with status 200.
void WriteSuccess(Response& res, const base::Json& data);
// {"status": "success", "page": page, "data": data} with status 200.
void WriteSuccessWithPage(Response& res, const base::Json& page, const base::Json& data);

}  // namespace cv::api
