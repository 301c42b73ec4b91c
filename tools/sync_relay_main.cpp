// sync-relay: the sync relay's stand-in as a program, for runs of sync clients against it. It
// serves wss with a throwaway test authority on 127.0.0.1 (a port the system picks) and an admin
// port in plain http, prints one JSON line with both addresses and the authority's PEM text, and
// runs until its standard input closes.
//
//   sync-relay [--plain] [--device-limit N] [--authority-file PATH] [--registry PATH] [--port N]
//     [--certificates DIR]
//
// --plain serves plain ws instead; --authority-file also writes the authority there (for
// TESSALYTACK_TEST_AUTHORITY); --registry keeps the accounts' devices in that file, so that a
// restart on the same --port carries on where the last run stopped; --certificates keeps the
// authority, certificate and key in that folder (made on the first run, taken again after), so
// that clients that trust the first run trust a restarted one.
#include "tests/support/test_certificates.hpp"
#include "tools/stand_ins/relay_stand_in.hpp"

#include <nlohmann/json.hpp>

#include "base/files.hpp"

#include <fstream>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  using namespace tessalytack;
  bool plain = false;
  std::string authority_file;
  std::string certificates_folder;
  stand_ins::RelayOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--plain") {
      plain = true;
    } else if (argument == "--device-limit" && i + 1 < argc) {
      options.device_limit = std::stoul(argv[++i]);
    } else if (argument == "--authority-file" && i + 1 < argc) {
      authority_file = argv[++i];
    } else if (argument == "--registry" && i + 1 < argc) {
      options.registry_file = argv[++i];
    } else if (argument == "--port" && i + 1 < argc) {
      options.port = static_cast<std::uint16_t>(std::stoul(argv[++i]));
    } else if (argument == "--certificates" && i + 1 < argc) {
      certificates_folder = argv[++i];
    } else {
      std::cerr << "usage: sync-relay [--plain] [--device-limit N] [--authority-file PATH] [--registry PATH] "
                   "[--port N] [--certificates DIR]\n";
      return 2;
    }
  }
  testing::TestCertificates certificates;
  const std::filesystem::path kept(certificates_folder);
  auto authority = files::read(kept / "authority.pem");
  auto certificate = files::read(kept / "certificate.pem");
  auto key = files::read(kept / "key.pem");
  if (!certificates_folder.empty() && authority && certificate && key) {
    certificates = {.authority = *authority, .server_certificate = *certificate, .server_key = *key};
  } else {
    certificates = testing::make_test_certificates();
    if (!certificates_folder.empty() && !(files::replace(kept / "authority.pem", certificates.authority) &&
                                          files::replace(kept / "certificate.pem", certificates.server_certificate) &&
                                          files::replace(kept / "key.pem", certificates.server_key))) {
      std::cerr << "sync-relay: the certificates could not be kept in " << certificates_folder << "\n";
      return 1;
    }
  }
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
