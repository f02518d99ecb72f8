#include "pkg/api/apiclient/client.h"

#include <utility>

#include "pkg/api/apiclient/client_state.h"

namespace cv::apiclient {

Client::Client(std::shared_ptr<ClientState> state) : state_(std::move(state)) {}
Client::~Client() = default;

const std::string& Client::socketUrl() const { return state_->socket_url; }
const std::string& Client::reqUrl() const { return state_->req_url; }

}  // namespace cv::apiclient
