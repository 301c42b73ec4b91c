/*
 * Converts control messages between their structs and JSON objects whose "t" names the message.
 * Encoding visits the variant with Writing, which picks the writer by type. Decoding bounds the
 * length, parses, looks the tag up in kTags and hands its place to read_variant, which uses that
 * number for both the key list in kVariants and its switch, so all three must keep one order. The
 * first failure ends decoding.
 */
#include "sync/protocol/control.hpp"

#include "base/try.hpp"
#include "sync/protocol/body_codec.hpp"
#include "sync/protocol/json/parse.hpp"
#include "sync/protocol/message_fields.hpp"

#include <algorithm>
#include <array>

namespace tessalytack::sync {
namespace {

using wire::Fields;
using wire::or_malformed;

// A key's place in its list is the number read_variant passes to Fields: "epoch" is at place 2 of
// a welcome and is read by f.u32(2). Inserting a key before others means renumbering those reads.
constexpr std::string_view kChallenge[] = {"nonce", "time"};
constexpr std::string_view kHello[] = {"device", "key", "name", "app", "sig"};
constexpr std::string_view kWelcome[] = {"status", "hub", "epoch", "devices", "online", "time", "started_over"};
constexpr std::string_view kPresence[] = {"device", "online"};
constexpr std::string_view kDevice[] = {"device"};
constexpr std::string_view kAccount[] = {"hub", "epoch"};
constexpr std::string_view kRename[] = {"device", "name"};
constexpr std::string_view kEpoch[] = {"epoch"};
constexpr std::string_view kStartOver[] = {"token"};
constexpr std::string_view kError[] = {"code"};
constexpr std::string_view kUndeliverable[] = {"to"};

constexpr std::array<std::string_view, 14> kTags = {"challenge", "hello",      "welcome", "presence",     "device",
                                                    "account",   "approve",    "revoke",  "set_hub",      "rename",
                                                    "epoch",     "start_over", "error",   "undeliverable"};

// One key list per tag, at the tag's place in kTags. kDevice serves places 4, 6, 7 and 8, whose
// messages have just that key, though it holds a device record at 4 and a bare uuid at the others.
constexpr std::array<std::span<const std::string_view>, 14> kVariants = {
    kChallenge, kHello,  kWelcome, kPresence, kDevice,    kAccount, kDevice,
    kDevice,    kDevice, kRename,  kEpoch,    kStartOver, kError,   kUndeliverable};

// Visitor for Control::body with one overload per alternative; std::visit does not compile if one
// is lacking. The keys written must match the lists above, since read_variant looks for those, and
// each overload closes the object it opened.
struct Writing {
  json::Writer& w;

  // Shared by approve, revoke and set_hub, which differ only in their tag.
  void device(std::string_view tag, const Uuid& id) {
    wire::open_message(w, tag);
    w.key("device");
    w.uuid(id);
    w.end_object();
  }

  void operator()(const Control::Challenge& m) {
    wire::open_message(w, "challenge");
    w.key("nonce");
    w.bytes(m.nonce);
    w.key("time");
    w.unsigned_integer(m.time);
    w.end_object();
  }
  void operator()(const Control::Hello& m) {
    wire::open_message(w, "hello");
    w.key("device");
    w.uuid(m.device);
    w.key("key");
    w.bytes(m.key);
    w.key("name");
    w.text(m.name);
    w.key("app");
    w.text(m.app);
    w.key("sig");
    w.bytes(m.sig);
    w.end_object();
  }
  void operator()(const Control::Welcome& m) {
    wire::open_message(w, "welcome");
    w.key("status");
    write_device_status(w, m.status);
    w.key("hub");
    w.uuid(m.hub);
    w.key("epoch");
    w.unsigned_integer(m.epoch);
    w.key("devices");
    w.begin_array();
    for (const DeviceInfo& device : m.devices)
      write_device_info(w, device);
    w.end_array();
    w.key("online");
    w.begin_array();
    for (const Uuid& id : m.online)
      w.uuid(id);
    w.end_array();
    w.key("time");
    w.unsigned_integer(m.time);
    // The one key of a welcome that may be left out. Empty device and online lists are still
    // written as arrays, since read_variant does not treat them as optional.
    if (m.started_over) {
      w.key("started_over");
      write_started_over(w, *m.started_over);
    }
    w.end_object();
  }
  void operator()(const Control::Presence& m) {
    wire::open_message(w, "presence");
    w.key("device");
    w.uuid(m.device);
    w.key("online");
    w.boolean(m.online);
    w.end_object();
  }
  void operator()(const Control::Device& m) {
    wire::open_message(w, "device");
    // Carries the whole device record under "device", not just the uuid that the helper of the
    // same name writes.
    w.key("device");
    write_device_info(w, m.device);
    w.end_object();
  }
  void operator()(const Control::Account& m) {
    wire::open_message(w, "account");
    w.key("hub");
    w.uuid(m.hub);
    w.key("epoch");
    w.unsigned_integer(m.epoch);
    w.end_object();
  }
  void operator()(const Control::Approve& m) { device("approve", m.device); }
  void operator()(const Control::Revoke& m) { device("revoke", m.device); }
  void operator()(const Control::SetHub& m) { device("set_hub", m.device); }
  void operator()(const Control::Rename& m) {
    wire::open_message(w, "rename");
    w.key("device");
    w.uuid(m.device);
    w.key("name");
    w.text(m.name);
    w.end_object();
  }
  void operator()(const Control::Epoch& m) {
    wire::open_message(w, "epoch");
    w.key("epoch");
    w.unsigned_integer(m.epoch);
    w.end_object();
  }
  void operator()(const Control::StartOver& m) {
    wire::open_message(w, "start_over");
    w.key("token");
    w.text(m.token);
    w.end_object();
  }
  void operator()(const Control::Error& m) {
    wire::open_message(w, "error");
    w.key("code");
    w.text(m.code);
    w.end_object();
  }
  void operator()(const Control::Undeliverable& m) {
    wire::open_message(w, "undeliverable");
    w.key("to");
    w.uuid(m.to);
    w.end_object();
  }
};

// The number must be a place in kTags, as decode_control passes it, so the default case stands for
// 13, undeliverable. Braced members are read left to right, so the first bad one in that order
// gives the refusal.
std::expected<Control, FrameError> read_variant(std::size_t variant, const json::Value& message) {
  Fields f = TRY(Fields::open(message, kVariants[variant]));
  switch (variant) {
  case 0:
    return Control{Control::Challenge{TRY(f.bytes<32>(0)), TRY(f.u64(1))}};
  case 1:
    return Control{
        Control::Hello{TRY(f.uuid(0)), TRY(f.bytes<32>(1)), TRY(f.text(2)), TRY(f.text(3)), TRY(f.bytes<64>(4))}};
  case 2: {
    Control::Welcome welcome;
    // The record readers refuse with a plain text; or_malformed turns it into the FrameError
    // returned here.
    welcome.status = TRY(or_malformed(read_device_status(*TRY(f.value(0)))));
    welcome.hub = TRY(f.uuid(1));
    welcome.epoch = TRY(f.u32(2));
    // One bad device refuses the whole welcome, and so does one bad online id below.
    for (const json::Value& device : *TRY(f.array(3)))
      welcome.devices.push_back(TRY(or_malformed(read_device_info(device))));
    for (const json::Value& id : *TRY(f.array(4)))
      welcome.online.push_back(TRY(or_malformed(json::read_uuid(id))));
    welcome.time = TRY(f.u64(5));
    // Absence leaves the member empty, but a value that is present and does not read is a refusal.
    if (const json::Value* started_over = f.optional(6))
      welcome.started_over = TRY(or_malformed(read_started_over(*started_over)));
    return Control{std::move(welcome)};
  }
  case 3:
    return Control{Control::Presence{TRY(f.uuid(0)), TRY(f.boolean(1))}};
  case 4:
    return Control{Control::Device{TRY(or_malformed(read_device_info(*TRY(f.value(0)))))}};
  case 5:
    return Control{Control::Account{TRY(f.uuid(0)), TRY(f.u32(1))}};
  case 6:
    return Control{Control::Approve{TRY(f.uuid(0))}};
  case 7:
    return Control{Control::Revoke{TRY(f.uuid(0))}};
  case 8:
    return Control{Control::SetHub{TRY(f.uuid(0))}};
  case 9:
    return Control{Control::Rename{TRY(f.uuid(0)), TRY(f.text(1))}};
  case 10:
    return Control{Control::Epoch{TRY(f.u32(0))}};
  case 11:
    return Control{Control::StartOver{TRY(f.text(0))}};
  case 12:
    return Control{Control::Error{TRY(f.text(0))}};
  default:
    return Control{Control::Undeliverable{TRY(f.uuid(0))}};
  }
}

} // namespace

std::string encode_control(const Control& control) {
  std::string text;
  // Only a starting capacity; a welcome with many devices grows past it.
  text.reserve(128);
  json::Writer writer(text);
  std::visit(Writing{writer}, control.body);
  return text;
}

std::expected<Control, FrameError> decode_control(std::string_view payload) {
  // Tested before the parse, so an oversized text costs no parsing: 65,536 bytes pass and 65,537
  // are refused.
  if (payload.size() > MAX_CONTROL_LEN)
    return std::unexpected(FrameError::of(FrameError::Kind::TooLarge));
  auto parsed = json::parse(payload, json::ParseOptions{json::RepeatedNames::KeepLast, value_budget(payload.size())});
  if (!parsed)
    return std::unexpected(FrameError::malformed(std::move(parsed).error()));
  // Here anything but an object with a string "t" is "no t".
  const json::Value* tag = parsed->members() != nullptr ? parsed->find("t") : nullptr;
  if (tag == nullptr || tag->text() == nullptr)
    return std::unexpected(FrameError::malformed("no t"));
  // The match is exact, and the place found becomes the variant number: "rename" gives 9, which
  // selects kRename and case 9.
  auto found = std::ranges::find(kTags, *tag->text());
  if (found == kTags.end())
    return std::unexpected(FrameError::unknown_message(*tag->text()));
  return read_variant(static_cast<std::size_t>(found - kTags.begin()), *parsed);
}

} // namespace tessalytack::sync
