// A throwaway certificate authority made for one test run, and a server certificate it signed for
// 127.0.0.1 and localhost, so a test's TLS server can be trusted by a client told to trust only
// this authority. Nothing is written to disk. Test thread only.
#pragma once

#include <string>

namespace tessalytack::testing {

struct TestCertificates {
  // PEM texts.
  std::string authority;
  std::string server_certificate;
  std::string server_key;
};

// A new P-256 authority and server key each call, valid from an hour ago for a day; `names` are
// the server certificate's subject alternative names.
TestCertificates make_test_certificates(const std::string& names = "IP:127.0.0.1,DNS:localhost");

} // namespace tessalytack::testing
