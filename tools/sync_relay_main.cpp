// sync-relay: the sync relay's stand-in as a program, for runs of sync clients against it. It
// serves wss with a throwaway test authority on 127.0.0.1 (a port the system picks) and an admin
// port in plain http, prints one JSON line with both addresses and the authority's PEM text, and
// runs until its standard input closes.
//
//   sync-relay [--plain] [--device-limit N] [--authority-file PATH]
//
// --plain serves plain ws instead; --authority-file also writes the authority there (for
// TESSALYTACK_TEST_AUTHORITY).
#include "tests/support/test_certificates.hpp"
#include "tools/stand_ins/relay_stand_in.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  using namespace tessalytack;
  bool plain = false;
  std::string authority_file;
  stand_ins::RelayOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--plain") {
      plain = true;
    } else if (argument == "--device-limit" && i + 1 < argc) {
      options.device_limit = std::stoul(argv[++i]);
    } else if (argument == "--authority-file" && i + 1 < argc) {
      authority_file = argv[++i];
    } else {
      std::cerr << "usage: sync-relay [--plain] [--device-limit N] [--authority-file PATH]\n";
      return 2;
    }
  }
  const testing::TestCertificates certificates = testing::make_test_certificates();
  if (!plain)
    options.tls = {.certificate = certificates.server_certificate, .key = certificates.server_key};
  stand_ins::RelayStandIn relay(options);
  if (!authority_file.empty()) {
    std::ofstream out(authority_file, std::ios::binary | std::ios::trunc);
    out << certificates.authority;
    if (!out) {
      std::cerr << "sync-relay: the authority could not be written to " << authority_file << "\n";
      return 1;
    }
  }
  const nlohmann::json started{
      {"relay", relay.url()}, {"admin", relay.admin()}, {"authority", plain ? std::string() : certificates.authority}};
  std::cout << started.dump() << std::endl;
  // Runs until whoever started it closes its input.
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  return 0;
}
