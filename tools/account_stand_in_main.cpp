// account-stand-in: the account service's stand-in as a program, for runs of the desktop program
// against it. It serves https with a throwaway test authority on 127.0.0.1 (a port the system
// picks) and an admin port in plain http, prints one JSON line with both addresses, the key it
// expects and the authority's PEM text, and runs until its standard input closes.
//
//   account-stand-in [--plain] [--account EMAIL]... [--authority-file PATH]
//
// --plain serves plain http instead; --authority-file also writes the authority there (for
// TESSALYTACK_TEST_AUTHORITY).
#include "tests/support/test_certificates.hpp"
#include "tools/stand_ins/account_stand_in.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  using namespace tessalytack;
  bool plain = false;
  std::vector<std::string> accounts;
  std::string authority_file;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--plain") {
      plain = true;
    } else if (argument == "--account" && i + 1 < argc) {
      accounts.emplace_back(argv[++i]);
    } else if (argument == "--authority-file" && i + 1 < argc) {
      authority_file = argv[++i];
    } else {
      std::cerr << "usage: account-stand-in [--plain] [--account EMAIL]... [--authority-file PATH]\n";
      return 2;
    }
  }
  const testing::TestCertificates certificates = testing::make_test_certificates();
  stand_ins::AccountStandIn::Options options;
  if (!plain)
    options.tls = {.certificate = certificates.server_certificate, .key = certificates.server_key};
  stand_ins::AccountStandIn stand_in(options);
  for (const std::string& email : accounts)
    stand_in.add_account(email);
  if (!authority_file.empty()) {
    std::ofstream out(authority_file, std::ios::binary | std::ios::trunc);
    out << certificates.authority;
    if (!out) {
      std::cerr << "account-stand-in: the authority could not be written to " << authority_file << "\n";
      return 1;
    }
  }
  const nlohmann::json started{{"service", stand_in.base()},
                               {"admin", stand_in.admin()},
                               {"key", std::string(stand_ins::kStandInKey)},
                               {"authority", plain ? std::string() : certificates.authority}};
  std::cout << started.dump() << std::endl;
  // Runs until whoever started it closes its input.
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  return 0;
}
