// The addresses outside this machine that the program may contact. Each is a setting of the build
// (a CMake cache variable), never one the person sees; its environment variable replaces it for a
// run, which is how tests point every one of them at loopback. Read once at start-up.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace tessalytack {

struct OutsideAddresses {
  // Scheme and host of the icon service asked for a site's icon; empty: none.
  std::string favicon_service;
  // The product's own pages, under which the starter library's links lie, as the build names them.
  std::string site_base;
  // Where the program reads those pages: the site base, unless the environment moves it.
  std::string site_pages;
  // Scheme and host of the update server and of the feedback service; empty: none.
  std::string update_host;
  std::string feedback_host;
  // The hosted account service: its base address (https, or http to this machine only; no final
  // "/"), empty when the build has none, and its publishable key, which is no secret.
  std::string account_service_base;
  std::string account_service_key;
  // The sync relay's address (wss, path "/v1/sync"; ws to this machine only), trimmed of white
  // space; empty when the build has none.
  std::string sync_service;
  // PEM text of an authority the account service's certificate may also chain to, for test runs
  // against a stand-in; empty unless the build allows it (TT_TEST_TRUST) and the run names one.
  std::string test_authority;
};

// The environment variables, one for each address: TESSALYTACK_FAVICON_SERVICE,
// TESSALYTACK_SITE_BASE (moves site_pages only), TESSALYTACK_UPDATE_HOST, TESSALYTACK_FEEDBACK_HOST,
// TESSALYTACK_ACCOUNT_SERVICE, TESSALYTACK_SYNC_SERVICE. The account key has its own: TESSALYTACK_ACCOUNT_KEY; the test
// authority is read from TESSALYTACK_TEST_AUTHORITY (the PEM text, or the path of a PEM file).
inline constexpr std::array<std::string_view, 6> kOutsideAddressVariables = {
    "TESSALYTACK_FAVICON_SERVICE", "TESSALYTACK_SITE_BASE",       "TESSALYTACK_UPDATE_HOST",
    "TESSALYTACK_FEEDBACK_HOST",   "TESSALYTACK_ACCOUNT_SERVICE", "TESSALYTACK_SYNC_SERVICE"};

// The build's addresses with the environment's replacements.
[[nodiscard]] OutsideAddresses outside_addresses();

// `link` with the site base it starts with replaced by `pages`; any other link as it is.
[[nodiscard]] std::string read_site_page_at(std::string link, std::string_view site_base, std::string_view pages);

} // namespace tessalytack
