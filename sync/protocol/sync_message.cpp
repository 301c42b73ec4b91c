/*
 * Maps the eight sync messages between structs and encoded bodies, and cuts a page of changes into
 * bodies that fit. The tag of a decoded body is looked up in kTags; the index found selects the
 * allowed names in kVariants and the case in read_variant, so these three must keep one order.
 * Names are checked at the top level and inside the lists before the fields are converted. Writing
 * goes through one visitor, but changes have a function of their own, which the splitter also
 * calls.
 */
#include "sync/protocol/sync_message.hpp"

#include "base/try.hpp"
#include "sync/protocol/message_fields.hpp"

#include <algorithm>
#include <array>

namespace tessalytack::sync {
namespace {

using wire::Fields;

// Per variant: "t", then the fields in declaration order.
constexpr std::string_view kHello[] = {"t", "proto", "schema", "vector", "hub", "platform", "app"};
constexpr std::string_view kPull[] = {"t", "vector"};
constexpr std::string_view kChanges[] = {"t", "groups", "covers", "last"};
constexpr std::string_view kAck[] = {"t", "vector"};
constexpr std::string_view kRoster[] = {"t", "hub", "devices", "epoch", "sig"};
// Has no fields besides the tag, so fields_of gives an empty span for it.
constexpr std::string_view kHubRequest[] = {"t"};
constexpr std::string_view kHubAnswer[] = {"t", "allow"};
constexpr std::string_view kError[] = {"t", "code"};
// Entries carry no tag, so this list is used whole and not through fields_of.
constexpr std::string_view kRosterEntry[] = {"id", "key"};

constexpr std::array<std::span<const std::string_view>, 8> kVariants = {kHello,  kPull,       kChanges,   kAck,
                                                                        kRoster, kHubRequest, kHubAnswer, kError};
constexpr std::array<std::string_view, 8> kTags = {"hello",  "pull",        "changes",    "ack",
                                                   "roster", "hub_request", "hub_answer", "error"};

// Places of the fields once "t" is left out.
std::span<const std::string_view> fields_of(std::size_t variant) { return kVariants[variant].subspan(1); }

// Takes the parts and not a message, so split_into can write a slice of the groups without copying
// them.
void write_changes(json::Writer& writer, std::span<const Group> groups, const VersionVector& covers, bool last) {
  wire::open_message(writer, "changes");
  writer.key("groups");
  writer.begin_array();
  for (const Group& group : groups)
    write_group(writer, group);
  writer.end_array();
  writer.key("covers");
  write_vector(writer, covers);
  writer.key("last");
  writer.boolean(last);
  writer.end_object();
}

struct Writing {
  json::Writer& writer;

  void operator()(const SyncMessage::Hello& m) {
    wire::open_message(writer, "hello");
    writer.key("proto");
    writer.unsigned_integer(m.proto);
    writer.key("schema");
    writer.unsigned_integer(m.schema);
    writer.key("vector");
    write_vector(writer, m.vector);
    writer.key("hub");
    writer.boolean(m.hub);
    writer.key("platform");
    writer.text(m.platform);
    writer.key("app");
    writer.text(m.app);
    writer.end_object();
  }
  void operator()(const SyncMessage::Pull& m) { vector_only("pull", m.vector); }
  void operator()(const SyncMessage::Changes& m) { write_changes(writer, m.groups, m.covers, m.last); }
  void operator()(const SyncMessage::Ack& m) { vector_only("ack", m.vector); }
  void operator()(const SyncMessage::Roster& m) {
    wire::open_message(writer, "roster");
    writer.key("hub");
    writer.uuid(m.hub);
    writer.key("devices");
    writer.begin_array();
    for (const RosterEntry& entry : m.devices)
      write_roster_entry(writer, entry);
    writer.end_array();
    writer.key("epoch");
    writer.unsigned_integer(m.epoch);
    writer.key("sig");
    writer.bytes(m.sig);
    writer.end_object();
  }
  void operator()(const SyncMessage::HubRequest&) {
    wire::open_message(writer, "hub_request");
    writer.end_object();
  }
  void operator()(const SyncMessage::HubAnswer& m) {
    wire::open_message(writer, "hub_answer");
    writer.key("allow");
    writer.boolean(m.allow);
    writer.end_object();
  }
  void operator()(const SyncMessage::Error& m) {
    wire::open_message(writer, "error");
    writer.key("code");
    writer.text(wire_error_code_text(m.code));
    writer.end_object();
  }

  void vector_only(std::string_view tag, const VersionVector& vector) {
    wire::open_message(writer, tag);
    writer.key("vector");
    write_vector(writer, vector);
    writer.end_object();
  }
};

// The entries of a roster message are objects with "id" and "key" only.
std::expected<void, FrameError> check_roster_entries(const json::Value& message) {
  // A missing or wrongly typed list passes here; read_variant meets it again in f.array and
  // reports it.
  const json::Value* devices = message.find("devices");
  if (devices == nullptr || devices->array() == nullptr)
    return {};
  for (const json::Value& entry : *devices->array()) {
    // read_roster_entry would also take an entry written as an array, so the object form has to be
    // enforced here.
    if (entry.members() == nullptr)
      return std::unexpected(FrameError::malformed("expected an object"));
    TRY(check_known_keys(*entry.members(), kRosterEntry, "roster.devices"));
  }
  return {};
}

std::expected<void, FrameError> check_groups(const json::Value& message) {
  // As with the roster entries, a missing list or another kind of value is left for read_variant
  // to refuse.
  const json::Value* groups = message.find("groups");
  if (groups == nullptr || groups->array() == nullptr)
    return {};
  return check_change_groups(*groups->array());
}

std::expected<SyncMessage, FrameError> read_variant(std::size_t variant, const json::Value& message) {
  // Places count from the first field after "t": in changes 0 is groups, 1 is covers and 2 is
  // last.
  Fields f = TRY(Fields::open(message, fields_of(variant)));
  switch (variant) {
  case 0: {
    SyncMessage::Hello hello{TRY(f.u32(0)),     TRY(f.u32(1)),  TRY(f.vector(2)),
                             TRY(f.boolean(3)), TRY(f.text(4)), TRY(f.text(5))};
    // A string of the right type can still hold unfit text, so both texts are tested before the
    // message is handed out.
    if (!is_platform_text(hello.platform))
      return std::unexpected(FrameError::malformed("hello.platform " + hello.platform));
    if (!is_short_printable(hello.app))
      return std::unexpected(FrameError::malformed("hello.app " + hello.app));
    return SyncMessage{std::move(hello)};
  }
  case 1:
    return SyncMessage{SyncMessage::Pull{TRY(f.vector(0))}};
  case 2: {
    const json::Array* groups = TRY(f.array(0));
    SyncMessage::Changes changes;
    // The groups already exist as parsed values, so this size comes from the list itself and not
    // from a number the sender states.
    changes.groups.reserve(groups->size());
    for (const json::Value& group : *groups)
      changes.groups.push_back(TRY(wire::or_malformed(read_group(group))));
    changes.covers = TRY(f.vector(1));
    changes.last = TRY(f.boolean(2));
    return SyncMessage{std::move(changes)};
  }
  case 3:
    return SyncMessage{SyncMessage::Ack{TRY(f.vector(0))}};
  case 4: {
    SyncMessage::Roster roster;
    roster.hub = TRY(f.uuid(0));
    const json::Array* devices = TRY(f.array(1));
    for (const json::Value& entry : *devices)
      roster.devices.push_back(TRY(wire::or_malformed(read_roster_entry(entry))));
    roster.epoch = TRY(f.u32(2));
    roster.sig = TRY(f.bytes<64>(3));
    return SyncMessage{std::move(roster)};
  }
  case 5:
    return SyncMessage{SyncMessage::HubRequest{}};
  case 6:
    return SyncMessage{SyncMessage::HubAnswer{TRY(f.boolean(0))}};
  default:
    return SyncMessage{SyncMessage::Error{TRY(f.code(0))}};
  }
}

} // namespace

namespace {

// About the size of a message's text, so a changes page of megabytes is written into one buffer
// instead of being copied at every doubling; texts are counted as written unescaped.
std::size_t expected_json_size(const SyncMessage& message) {
  const auto* changes = std::get_if<SyncMessage::Changes>(&message.body);
  if (changes == nullptr)
    return 128;
  // A clock object with its key and a uuid: about 110 bytes; a group's frame about 80.
  std::size_t size = 64 + changes->covers.size() * 64;
  for (const Group& group : changes->groups) {
    size += 80 + (group.gone ? 180 : 0);
    for (const FieldChange& change : group.fields) {
      const std::string* text = change.value.text();
      // One group that is not gone, with a field "title" of 100 characters, and two covers come to
      // 64 + 128 + 80 + 140 + 5 + 100 = 517. A value that is not text counts as 24. A low guess
      // costs a regrowth and does not change the text.
      size += 140 + change.field.size() + (text != nullptr ? text->size() : 24);
    }
  }
  return size;
}

} // namespace

std::string sync_message_json(const SyncMessage& message) {
  std::string text;
  text.reserve(expected_json_size(message));
  json::Writer writer(text);
  std::visit(Writing{writer}, message.body);
  return text;
}

std::expected<Bytes, FrameError> encode_sync_message(const SyncMessage& message) {
  return encode_body(sync_message_json(message));
}

std::expected<SyncMessage, FrameError> decode_sync_message(ByteView plaintext) {
  json::Value message = TRY(decode_body(plaintext));
  std::string_view tag = TRY(message_tag(message));
  auto found = std::ranges::find(kTags, tag);
  if (found == kTags.end())
    return std::unexpected(FrameError::unknown_message(std::string(tag)));
  std::size_t variant = static_cast<std::size_t>(found - kTags.begin());
  TRY(wire::check_message_keys(message, kVariants[variant], tag));
  // Indexes into kTags: 4 is roster and 2 is changes, whose lists hold objects with names of their
  // own.
  if (variant == 4)
    TRY(check_roster_entries(message));
  if (variant == 2)
    TRY(check_groups(message));
  return read_variant(variant, message);
}

namespace {

// Encodes the groups as one body and, if that is too large, does the same with each half. Five
// groups may become 2 and 3, and the 3 then 1 and 2. Taking the left half first keeps the bodies
// in group order. Without any groups one body is still tried.
void split_into(std::span<const Group> groups, const VersionVector& covers, bool last, SplitPage& page) {
  // After an error in the first half, the second half must not add bodies behind the gap.
  if (page.error)
    return;
  std::string text;
  text.reserve(128);
  json::Writer writer(text);
  write_changes(writer, groups, covers, last);
  auto body = encode_body(text);
  if (body) {
    // The count says how many groups this body took; without an error the counts add up to the
    // whole page.
    page.bodies.push_back(ChangesBody{std::move(*body), groups.size()});
    return;
  }
  // Splitting cures nothing but size, and a single group cannot be split; either case ends the
  // page with the error.
  if (body.error().kind != FrameError::Kind::TooLarge || groups.size() < 2) {
    page.error = std::move(body).error();
    return;
  }
  // With at least two groups both halves are non-empty and shorter than the whole, so the
  // recursion ends.
  std::size_t half = groups.size() / 2;
  // Only the final body may carry the caller's last, so the first half gets false; covers goes
  // unsplit into each body.
  split_into(groups.first(half), covers, false, page);
  split_into(groups.subspan(half), covers, last, page);
}

} // namespace

// Bodies finished before an error stay in the page, so a caller has to look at error and not just
// at bodies.
SplitPage split_changes_page(std::span<const Group> groups, const VersionVector& covers, bool last) {
  SplitPage page;
  split_into(groups, covers, last, page);
  return page;
}

} // namespace tessalytack::sync
