// The embedded interface assets and how a request of the interface scheme is answered from them.
// The table is constant; serve_asset may run on any thread.
#pragma once

#include "interface/app_context.hpp"

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tessalytack::interface {

// One file of the interface's build, stored Brotli-compressed.
struct Asset {
  std::string_view path; // begins with "/"
  std::span<const unsigned char> compressed;
  std::size_t size; // bytes once decompressed
  // For an HTML page: the policy hashes of its inline scripts.
  std::span<const std::string_view> inline_script_hashes;
};

struct AssetTable {
  std::span<const Asset> assets;
  // "'sha256-…'" of every script bundle, added to every page's script-src.
  std::span<const std::string_view> script_hashes;
};

struct ServedAsset {
  std::string body;
  std::string_view content_type;
  // The Content-Security-Policy header, for HTML pages only.
  std::optional<std::string> policy;
};

enum class AssetErrorKind { no_page_document, corrupt_entry };
struct AssetError {
  AssetErrorKind kind;
  std::string path;
};

// Percent-decodes the request path and finds its asset: the exact path, then with ".html", then
// with "/index.html", and last the page document itself, so that a path the page routes itself
// (such as "/settings") still loads the interface.
[[nodiscard]] const Asset* resolve_asset(const AssetTable& table, std::string_view request_path);

[[nodiscard]] std::expected<ServedAsset, AssetError> serve_asset(const AssetTable& table, std::string_view request_path,
                                                                 std::span<const CspDirective> policy);

std::string_view content_type_for(std::string_view path);

} // namespace tessalytack::interface
