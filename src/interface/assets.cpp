/*
 * Answers a request path with a decompressed asset, its content type and, for HTML, its security
 * policy. serve_asset() drives the rest: resolve_asset() picks the table entry, Brotli fills the
 * body, and the entry's own path decides the type. The table is only read, and each answer owns
 * its body.
 */
#include "interface/assets.hpp"

#include "url/percent_encode.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <vector>

namespace tessalytack::interface {
namespace {

const Asset* find_exact(const AssetTable& table, std::string_view path) {
  auto found = std::ranges::find(table.assets, path, &Asset::path);
  return found == table.assets.end() ? nullptr : &*found;
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

} // namespace

// The result points into the table's assets, or is null when not even "/index.html" is there. For
// "/settings/" the lookups are "/settings", "/settings.html", "/settings/index.html" and then
// "/index.html".
const Asset* resolve_asset(const AssetTable& table, std::string_view request_path) {
  std::string path;
  url::percent_decode_append(path, request_path);
  // One slash at each end is dropped, since the candidates below put the leading one back.
  if (path.starts_with('/'))
    path.erase(0, 1);
  if (path.ends_with('/'))
    path.pop_back();
  if (path.empty())
    path = "index.html";
  for (const std::string& candidate : {"/" + path, "/" + path + ".html", "/" + path + "/index.html"})
    if (const Asset* asset = find_exact(table, candidate))
      return asset;
  return find_exact(table, "/index.html");
}

std::string_view content_type_for(std::string_view path) {
  struct Type {
    std::string_view extension;
    std::string_view type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".woff2", "application/font-woff"},
      {".woff", "application/font-woff"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".txt", "text/plain"},
  };
  for (const Type& type : kTypes)
    if (ends_with(path, type.extension))
      return type.type;
  return "application/octet-stream";
}

std::expected<ServedAsset, AssetError> serve_asset(const AssetTable& table, std::string_view request_path,
                                                   std::span<const CspDirective> policy) {
  const Asset* asset = resolve_asset(table, request_path);
  if (!asset)
    return std::unexpected(AssetError{AssetErrorKind::no_page_document, std::string(request_path)});

  ServedAsset served;
  served.body.resize(asset->size);
  // Goes in as the room in the body and comes back as the bytes written. A result shorter than the
  // recorded size is therefore refused too, not served with a tail of zeros.
  std::size_t decoded_size = asset->size;
  auto* out = reinterpret_cast<std::uint8_t*>(served.body.data());
  if (BrotliDecoderDecompress(asset->compressed.size(), asset->compressed.data(), &decoded_size, out) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      decoded_size != asset->size)
    return std::unexpected(AssetError{AssetErrorKind::corrupt_entry, std::string(asset->path)});

  // Taken from the asset found, not from the request: "/settings" answered by "/index.html" must
  // be text/html and carry a policy.
  served.content_type = content_type_for(asset->path);
  if (served.content_type == "text/html") {
    std::vector<std::string> hashes(table.script_hashes.begin(), table.script_hashes.end());
    hashes.insert(hashes.end(), asset->inline_script_hashes.begin(), asset->inline_script_hashes.end());
    served.policy = content_security_policy(policy, hashes);
  }
  return served;
}

} // namespace tessalytack::interface
