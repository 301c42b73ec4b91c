// The fixed ASCII labels that open every key derivation, digest and signed statement of the sync
// wire, so that no two of them can ever hash or sign the same bytes. Every device that is to talk
// to this one must use the same texts; the relay checks the relay-hello label too. Any thread.
#pragma once

#include <string_view>

namespace tessalytack::sync::crypto {

inline constexpr std::string_view FRAME_LABEL = "tessalytack-frame-1";
inline constexpr std::string_view PAIR_KEY_LABEL = "tessalytack-pairkey";
inline constexpr std::string_view REKEY_KEY_LABEL = "tessalytack-rekeykey";
inline constexpr std::string_view PAIR_CODE_LABEL = "tessalytack-paircode";
inline constexpr std::string_view LIBRARY_KEY_LABEL = "tessalytack-library-key-1";
inline constexpr std::string_view PAIR_COMMIT_LABEL = "tessalytack-pair-commit-1";
inline constexpr std::string_view PAIR_TRANSCRIPT_LABEL = "tessalytack-pairtx";
inline constexpr std::string_view REKEY_TRANSCRIPT_LABEL = "tessalytack-rekeytx";
inline constexpr std::string_view PAIR_OFFER_LABEL = "tessalytack-pair-offer-1";
inline constexpr std::string_view PAIR_ACCEPT_LABEL = "tessalytack-pair-accept-1";
inline constexpr std::string_view REKEY_OFFER_LABEL = "tessalytack-rekey-offer-1";
inline constexpr std::string_view REKEY_ACCEPT_LABEL = "tessalytack-rekey-accept-1";
inline constexpr std::string_view RELAY_HELLO_LABEL = "tessalytack-hello-1";
inline constexpr std::string_view ROSTER_LABEL = "tessalytack-roster-1";

// The widths are part of the wire: statements and derivations are plain concatenations.
static_assert(FRAME_LABEL.size() == 19);
static_assert(PAIR_KEY_LABEL.size() == 19);
static_assert(REKEY_KEY_LABEL.size() == 20);
static_assert(PAIR_CODE_LABEL.size() == 20);
static_assert(LIBRARY_KEY_LABEL.size() == 25);
static_assert(PAIR_COMMIT_LABEL.size() == 25);
static_assert(PAIR_TRANSCRIPT_LABEL.size() == 18);
static_assert(REKEY_TRANSCRIPT_LABEL.size() == 19);
static_assert(PAIR_OFFER_LABEL.size() == 24);
static_assert(PAIR_ACCEPT_LABEL.size() == 25);
static_assert(REKEY_OFFER_LABEL.size() == 25);
static_assert(REKEY_ACCEPT_LABEL.size() == 26);
static_assert(RELAY_HELLO_LABEL.size() == 19);
static_assert(ROSTER_LABEL.size() == 20);

namespace detail {
inline constexpr std::string_view kAllLabels[] = {
    FRAME_LABEL,       PAIR_KEY_LABEL,        REKEY_KEY_LABEL,        PAIR_CODE_LABEL,  LIBRARY_KEY_LABEL,
    PAIR_COMMIT_LABEL, PAIR_TRANSCRIPT_LABEL, REKEY_TRANSCRIPT_LABEL, PAIR_OFFER_LABEL, PAIR_ACCEPT_LABEL,
    REKEY_OFFER_LABEL, REKEY_ACCEPT_LABEL,    RELAY_HELLO_LABEL,      ROSTER_LABEL};

consteval bool labels_ascii_and_distinct() {
  for (std::size_t i = 0; i < std::size(kAllLabels); ++i) {
    for (char c : kAllLabels[i])
      if (c < 0x21 || c > 0x7e)
        return false;
    for (std::size_t j = i + 1; j < std::size(kAllLabels); ++j)
      if (kAllLabels[i] == kAllLabels[j])
        return false;
  }
  return true;
}
static_assert(labels_ascii_and_distinct());
} // namespace detail

} // namespace tessalytack::sync::crypto
