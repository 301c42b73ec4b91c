// The eight peer sync messages two devices of one library exchange in sealed bodies: their
// compact JSON form, the encoder, the strict decoder, and the splitting of a page of changes that
// does not fit one body. Pure functions; any thread.
#pragma once

#include "sync/protocol/body_codec.hpp"
#include "sync/protocol/changes.hpp"
#include "sync/protocol/frame_error.hpp"
#include "sync/protocol/roster.hpp"
#include "sync/protocol/wire_error_code.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace tessalytack::sync {

struct SyncMessage {
  struct Hello {
    std::uint32_t proto = 0;
    std::uint32_t schema = 0;
    VersionVector vector;
    bool hub = false;
    std::string platform;
    std::string app;
    friend bool operator==(const Hello&, const Hello&) = default;
  };
  struct Pull {
    VersionVector vector;
    friend bool operator==(const Pull&, const Pull&) = default;
  };
  struct Changes {
    std::vector<Group> groups;
    VersionVector covers;
    bool last = false;
    friend bool operator==(const Changes&, const Changes&) = default;
  };
  struct Ack {
    VersionVector vector;
    friend bool operator==(const Ack&, const Ack&) = default;
  };
  struct Roster {
    Uuid hub;
    std::vector<RosterEntry> devices;
    // The hub's newest key epoch when it signed, and its signature of the roster statement: a
    // holder of the library key cannot make a roster of its own, nor pass off an older one.
    std::uint32_t epoch = 0;
    crypto::Signature sig{};
    friend bool operator==(const Roster&, const Roster&) = default;
  };
  struct HubRequest {
    friend bool operator==(const HubRequest&, const HubRequest&) = default;
  };
  struct HubAnswer {
    bool allow = false;
    friend bool operator==(const HubAnswer&, const HubAnswer&) = default;
  };
  struct Error {
    WireErrorCode code = WireErrorCode::unknown;
    friend bool operator==(const Error&, const Error&) = default;
  };

  std::variant<Hello, Pull, Changes, Ack, Roster, HubRequest, HubAnswer, Error> body;
  friend bool operator==(const SyncMessage&, const SyncMessage&) = default;
};

// The compact JSON text: "t" first, then the fields in declaration order.
[[nodiscard]] std::string sync_message_json(const SyncMessage& message);
// That text compressed: `TooLarge` past MAX_BODY_LEN.
[[nodiscard]] std::expected<Bytes, FrameError> encode_sync_message(const SyncMessage& message);
// The opened plaintext of a sealed body: `TooLarge`, `Inflate`, `Malformed`, `UnknownMessage`
// or `UnknownField`.
[[nodiscard]] std::expected<SyncMessage, FrameError> decode_sync_message(ByteView plaintext);

struct ChangesBody {
  Bytes body;
  std::size_t groups = 0;
};

struct SplitPage {
  // In the order of the groups.
  std::vector<ChangesBody> bodies;
  // Set when a single group does not fit one body (`TooLarge`); the bodies before it stay.
  std::optional<FrameError> error;
};

// One page as one changes body, or halves of it (the first n/2 groups with `last` false, then the
// rest with the page's own `last`), halved again until each fits.
[[nodiscard]] SplitPage split_changes_page(std::span<const Group> groups, const VersionVector& covers, bool last);

} // namespace tessalytack::sync
