/*
 * Builds the client TLS context from version bounds, peer verification and PEM trust anchors; the
 * caller's extra authority is added to the carried roots and does not replace them.
 */
#include "sync/net/tls_config.hpp"

#include <boost/asio/buffer.hpp>

#include <openssl/ssl.h>

namespace tessalytack::sync::net {

std::shared_ptr<boost::asio::ssl::context> tls_client_config(std::string_view test_authority) {
  namespace ssl = boost::asio::ssl;
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(context->native_handle(), TLS1_3_VERSION);
  // By default an OpenSSL client finishes the handshake even when the certificate chain fails;
  // this mode makes that failure end it.
  context->set_verify_mode(ssl::verify_peer);
  boost::system::error_code ignored;
  const std::string_view roots = carried_roots();
  context->add_certificate_authority(boost::asio::buffer(roots.data(), roots.size()), ignored);
  if (!test_authority.empty())
    context->add_certificate_authority(boost::asio::buffer(test_authority.data(), test_authority.size()), ignored);
  return context;
}

} // namespace tessalytack::sync::net
