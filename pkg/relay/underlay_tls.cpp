#include "pkg/relay/underlay_tls.h"

#include <openssl/x509v3.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>

#include <fmt/format.h>

#include "pkg/cryptography/tls_certificate.h"

namespace cv::relay {

namespace ssl = boost::asio::ssl;

Endpoint MakeEndpoint(std::string host, std::string port) {
  Endpoint e;
  e.authority = host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port)
                                                    : fmt::format("{}:{}", host, port);
  e.host = std::move(host);
  e.port = std::move(port);
  return e;
}

Endpoint ParseAuthority(std::string_view authority, std::string_view default_port) {
  std::string_view host = authority;
  std::string_view port = default_port;
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close != std::string_view::npos) {
      if (close + 1 < host.size() && host[close + 1] == ':') port = host.substr(close + 2);
      host = host.substr(1, close - 1);
    }
  } else if (const std::size_t colon = host.rfind(':');
             colon != std::string_view::npos && host.find(':') == colon) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  return MakeEndpoint(std::string(host), std::string(port));
}

base::Error ErrorOf(const boost::system::error_code& ec, const base::Context& ctx) {
  if (ctx.Done()) return ctx.Err();
  return base::Error::New(ec.message());
}

base::Error UseNodeCertificate(ssl::context& tls, const transport::IdentityConfig& identity) {
  const auto& cert = identity.node_certificate;
  if (cert == nullptr || cert->key_pair == nullptr) {
    return base::Error::New("node certificate has no key pair");
  }
  SSL_CTX* ctx = tls.native_handle();
  const auto& chain = cert->key_pair->Chain();
  if (SSL_CTX_use_certificate(ctx, chain.front().get()) != 1) {
    return base::Error::New("node certificate cannot be used");
  }
  for (std::size_t i = 1; i < chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx, chain[i].get()) != 1) {
      return base::Error::New("node certificate chain cannot be used");
    }
  }
  if (SSL_CTX_use_PrivateKey(ctx, cert->key_pair->PrivateKey()) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    return base::Error::New("node certificate key cannot be used");
  }
  return {};
}

base::Error TakeDialledSocket(platnet::Conn& dialled, boost::asio::ip::tcp::socket& socket) {
  boost::asio::ip::tcp::socket& from = dialled.Socket();
  boost::system::error_code ec;
  const boost::asio::ip::tcp::endpoint local = from.local_endpoint(ec);
  if (!ec) {
    const int fd = from.release(ec);
    if (!ec) {
      socket.assign(local.protocol(), fd, ec);
      if (ec) ::close(fd);
    }
  }
  if (ec) return base::Errorf("taking over the dialled socket: {}", ec.message());
  return {};
}

void SetTlsPeerName(SSL* ssl, const std::string& host) {
  boost::system::error_code parse_ec;
  boost::asio::ip::make_address(host, parse_ec);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (parse_ec) {
    SSL_set_tlsext_host_name(ssl, host.c_str());
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  } else {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  }
}

}  // namespace cv::relay
