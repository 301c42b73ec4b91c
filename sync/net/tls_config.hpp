// The TLS client setup of the relay connection: TLS 1.2 and 1.3, the library's default suites
// and groups, the server checked against the Mozilla root set carried inside the program (never
// the system's store at run time), no client certificate. Built once per reconnect task; the
// connections share it from that task's strand.
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string_view>

namespace tessalytack::sync::net {

// The PEM text of the carried roots: the Debian ca-certificates bundle, written into the build
// (the generated relay_roots.cpp).
[[nodiscard]] std::string_view carried_roots();

// `test_authority` (PEM, empty for none) is trusted beside the roots: only test builds pass one.
[[nodiscard]] std::shared_ptr<boost::asio::ssl::context> tls_client_config(std::string_view test_authority);

} // namespace tessalytack::sync::net
