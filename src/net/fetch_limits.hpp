// The fixed policy of one kind of fetch: how much of a body is kept, how many redirects are
// followed, which addresses may be contacted and how long it may take. Constants; any thread.
#pragma once

#include "net/address_filter.hpp"

#include <chrono>
#include <cstdint>

namespace tessalytack::net {

struct FetchLimits {
  std::uint64_t max_body_bytes = 0;
  std::uint64_t max_redirects = 0;
  AddressFilter address_filter = is_public_ip;
  std::chrono::nanoseconds connect_timeout{};
  // From connecting to the end of the body, redirects included.
  std::chrono::nanoseconds total_timeout{};
};

// The page of a link whose preview is fetched.
inline constexpr FetchLimits bookmark_preview_limits{
    .max_body_bytes = 2 * 1024 * 1024,
    .max_redirects = 5,
    .address_filter = is_public_ip,
    .connect_timeout = std::chrono::seconds(4),
    .total_timeout = std::chrono::seconds(8),
};

// A picture for the picture cache: a bookmark's image or icon, a feed's icon, a post's picture.
inline constexpr FetchLimits picture_fetch_limits{
    .max_body_bytes = 5 * 1024 * 1024,
    .max_redirects = 5,
    .address_filter = is_public_ip,
    .connect_timeout = std::chrono::seconds(6),
    .total_timeout = std::chrono::seconds(15),
};

// A link looked at for the feeds it offers: metadata and feed links live in a page's head.
inline constexpr FetchLimits feed_link_preview_limits{
    .max_body_bytes = 512 * 1024,
    .max_redirects = 5,
    .address_filter = is_public_ip,
    .connect_timeout = std::chrono::seconds(4),
    .total_timeout = std::chrono::seconds(8),
};

// A followed feed's document, and the feed preview.
inline constexpr FetchLimits feed_limits{
    .max_body_bytes = 4 * 1024 * 1024,
    .max_redirects = 5,
    .address_filter = is_public_ip,
    .connect_timeout = std::chrono::seconds(6),
    .total_timeout = std::chrono::seconds(20),
};

// A page fetched for the reader view, and an offline copy's images.
inline constexpr FetchLimits reader_offline_limits{
    .max_body_bytes = 5 * 1024 * 1024,
    .max_redirects = 5,
    .address_filter = is_public_ip,
    .connect_timeout = std::chrono::seconds(6),
    .total_timeout = std::chrono::seconds(20),
};

} // namespace tessalytack::net
