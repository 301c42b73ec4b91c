/*
 * Exercises the sync, pair and control codecs by encoding typed messages and decoding them again,
 * and by feeding handwritten JSON that must be accepted or refused with a given error. Sync and
 * pair texts first pass through encode_body, so their decoders receive real bodies, while control
 * messages are decoded straight from text. The two families differ in strictness: an unknown key
 * is an error in sync and pair messages but is skipped in control messages. Fixed ids, keys and
 * signatures are shared by the cases, and the noise and padding helpers build inputs that sit at
 * or beyond the size limits.
 */
#include "sync/protocol/body_codec.hpp"
#include "sync/protocol/control.hpp"
#include "sync/protocol/json/parse.hpp"
#include "sync/protocol/pair_message.hpp"
#include "sync/protocol/sync_message.hpp"
#include "wire_bytes.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tessalytack::sync {
namespace {

using Kind = FrameError::Kind;

// value() throws when the text does not parse. For the constants below that happens during static
// initialisation, before a test could report it, and ends the program.
Uuid uuid(std::string_view text) { return Uuid::parse(text).value(); }

// The two ids differ in their last digit alone, so a comparison that stops early would take one
// for the other.
const Uuid kA = uuid("0190b2a4-5c7e-7000-8000-00000000000a");
const Uuid kB = uuid("0190b2a4-5c7e-7000-8000-00000000000b");
// Base64 turns 4 characters into 3 bytes, less one byte per '='. These 44 characters give 33 - 1 =
// 32 bytes, the length of a key; the 88 of the next constant give 66 - 2 = 64, the length of a
// signature.
const std::string kZeroKey = std::string(43, 'A') + "=";
const std::string kZeroSig = std::string(86, 'A') + "==";

// Encoding has to succeed even for text the decoder should refuse, so that a refusal comes from
// the decoder. If it fails, value() throws and the test fails there.
Bytes body(std::string_view text) { return encode_body(text).value(); }

std::expected<SyncMessage, FrameError> sync_text(std::string_view text) { return decode_sync_message(body(text)); }
std::expected<PairMessage, FrameError> pair_text(std::string_view text) { return decode_pair_message(body(text)); }

// A success becomes the word "decoded", so a message wrongly accepted shows up as a plain string
// mismatch, without reading error() from a result that holds a value.
std::string error_of(const auto& result) { return result ? std::string("decoded") : result.error().message(); }

TEST(SyncMessages, WriteTheirKeysInOrder) {
  SyncMessage hello{SyncMessage::Hello{2, 15, {{kA, 12}}, true, "linux", "1.4.2"}};
  // Whole strings are compared, so the order of the keys, the absence of spaces and the unquoted
  // numbers are all part of what is checked. Moving a field in the writer breaks these lines even
  // though a reader would still accept the text.
  EXPECT_EQ(sync_message_json(hello), R"({"t":"hello","proto":2,"schema":15,"vector":{")" + kA.text() +
                                          R"(":12},"hub":true,"platform":"linux","app":"1.4.2"})");
  EXPECT_EQ(sync_message_json({SyncMessage::HubRequest{}}), R"({"t":"hub_request"})");
  EXPECT_EQ(sync_message_json({SyncMessage::Roster{kA, {RosterEntry{kB, {}}}}}),
            R"({"t":"roster","hub":")" + kA.text() + R"(","devices":[{"id":")" + kB.text() + R"(","key":")" + kZeroKey +
                R"("}],"epoch":0,"sig":")" + kZeroSig + R"("})");
  EXPECT_EQ(sync_message_json({SyncMessage::Changes{{}, {}, true}}),
            R"({"t":"changes","groups":[],"covers":{},"last":true})");
  EXPECT_EQ(sync_message_json({SyncMessage::Error{WireErrorCode::busy}}), R"({"t":"error","code":"busy"})");

  Group group{
      EntityKind::Bookmark, kB, {FieldChange{"title", json::Value("A"), Clock{1ull << 57, kA, 3}}}, std::nullopt};
  // Covers the edges along with the plain cases: an empty vector in the ack, a page that is not
  // the last, and a roster epoch of 4294967295, the largest a 32-bit unsigned number holds.
  const SyncMessage round[] = {
      hello,
      {SyncMessage::Pull{{{kA, 1}, {kB, 2}}}},
      {SyncMessage::Changes{{group}, {{kA, 3}}, false}},
      {SyncMessage::Ack{{}}},
      {SyncMessage::Roster{kA, {RosterEntry{kA, {}}, RosterEntry{kB, {}}}, 4'294'967'295u, crypto::Signature{1, 2}}},
      {SyncMessage::HubRequest{}},
      {SyncMessage::HubAnswer{true}},
      {SyncMessage::Error{WireErrorCode::outdated}},
  };
  for (const SyncMessage& message : round) {
    auto back = decode_sync_message(encode_sync_message(message).value());
    // gtest evaluates the streamed part only when the assertion fails, so back.error() is not
    // touched while back holds a message.
    ASSERT_TRUE(back.has_value()) << sync_message_json(message) << " " << back.error().message();
    EXPECT_EQ(*back, message);
  }
}

TEST(SyncMessages, RefuseWhatTheyDoNotKnow) {
  const std::string hello_fields = R"("proto":2,"schema":15,"vector":{},"hub":false,"platform":"linux","app":"1")";
  // Pairs of text and full error message. An empty second string means that just the kind,
  // Malformed, is checked, which suits errors whose wording is not pinned here. Tags match by
  // exact case, and a nested unknown key is reported with its path, as in roster.devices.name,
  // where the second device is at fault and the first is valid.
  const std::pair<std::string, std::string> cases[] = {
      {"{}", "malformed: no t"},
      {"[]", "malformed: expected an object"},
      {"null", "malformed: expected an object"},
      {R"({"t":7})", "malformed: no t"},
      {R"({"t":"Hello"})", "unknown message Hello"},
      {R"({"t":"HELLO"})", "unknown message HELLO"},
      {R"({"t":"welcome"})", "unknown message welcome"},
      {R"({"t":""})", "unknown message "},
      {R"({"t":"hello",)" + hello_fields + R"(,"sig":"x"})", "unknown field hello.sig"},
      {R"({"t":"pull","vector":{},"x":1})", "unknown field pull.x"},
      {R"({"t":"ack","vector":{},"x":1})", "unknown field ack.x"},
      {R"({"t":"hub_request","x":1})", "unknown field hub_request.x"},
      {R"({"t":"roster","hub":")" + kA.text() + R"(","devices":[{"id":")" + kA.text() + R"(","key":")" + kZeroKey +
           R"("},{"id":")" + kB.text() + R"(","key":")" + kZeroKey + R"(","name":"x"}],"epoch":0,"sig":")" + kZeroSig +
           R"("})",
       "unknown field roster.devices.name"},
      {R"({"t":"roster","hub":")" + kA.text() + R"(","devices":[1],"epoch":0,"sig":")" + kZeroSig + R"("})",
       "malformed: expected an object"},
      {R"({"t":"changes","groups":[{"entity":"Bookmark","uid":")" + kA.text() + R"("}],"covers":{},"last":true})",
       "unknown field entity Bookmark"},
      {R"({"t":"pull","vector":{}} x)", ""},
  };
  for (const auto& [text, expected] : cases) {
    auto result = sync_text(text);
    ASSERT_FALSE(result.has_value()) << text;
    if (!expected.empty())
      EXPECT_EQ(result.error().message(), expected) << text;
    else
      EXPECT_EQ(result.error().kind, Kind::Malformed) << text;
  }
  // A repeated key is not refused. Pull and ack both take a vector and nothing else, so the text
  // is a valid message whichever t wins, and the check does not settle which one does.
  EXPECT_TRUE(sync_text(R"({"t":"pull","vector":{},"t":"ack"})").has_value());
}

TEST(SyncMessages, CheckTheHelloTexts) {
  // Platform and app are pasted in unescaped, so a caller can place JSON escapes inside them.
  auto hello = [](std::string_view platform, std::string_view app, std::string_view extra = "") {
    std::string text = R"({"t":"hello","proto":2,"schema":15,"vector":{},"hub":false,"platform":")";
    text += platform;
    text += R"(","app":")";
    text += app;
    text += "\"";
    text += extra;
    return sync_text(text + "}");
  };
  EXPECT_EQ(error_of(hello("Linux", "1")), "malformed: hello.platform Linux");
  // One character over the limit: 33 are refused and, for app below, 32 are accepted. The error
  // repeats the offending text in full.
  EXPECT_EQ(error_of(hello(std::string(33, 'a'), "1")), "malformed: hello.platform " + std::string(33, 'a'));
  EXPECT_TRUE(hello("linux2", "1").has_value());
  EXPECT_TRUE(hello("linux", std::string(32, '9')).has_value());
  EXPECT_EQ(error_of(hello("linux", std::string(33, '9'))), "malformed: hello.app " + std::string(33, '9'));
  // The C++ literal holds a backslash and an n, which JSON decodes to a real newline. The check on
  // app therefore works on the decoded text, and the error carries the newline itself.
  EXPECT_EQ(error_of(hello("linux", "1\\n2")), "malformed: hello.app 1\n2");
  // The hub key is left out here: a missing field is malformed and does not default to false.
  EXPECT_EQ(sync_text(R"({"t":"hello","proto":2,"schema":15,"vector":{},"platform":"linux","app":"1"})").error().kind,
            Kind::Malformed);
  // One below the range, one above it (4294967296 is 2^32), and a whole value written with a
  // fraction. The last shows that the spelling of the number counts, not just its value.
  for (const char* proto : {"-1", "4294967296", "1.0"})
    EXPECT_EQ(sync_text(std::string(R"({"t":"hello","proto":)") + proto +
                        R"(,"schema":15,"vector":{},"hub":false,"platform":"linux","app":"1"})")
                  .error()
                  .kind,
              Kind::Malformed)
        << proto;
  // Error codes outside the list read as unknown.
  auto error = sync_text(R"({"t":"error","code":"paused"})");
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(std::get<SyncMessage::Error>(error->body).code, WireErrorCode::unknown);
  // A roster's hub in capitals and bare digits reads, and is written back canonically.
  const std::string signed_part = R"(,"epoch":3,"sig":")" + kZeroSig + R"("})";
  auto roster = sync_text(R"({"t":"roster","hub":"0190B2A45C7E7000800000000000000A","devices":[])" + signed_part);
  ASSERT_TRUE(roster.has_value());
  EXPECT_EQ(sync_message_json(*roster), R"({"t":"roster","hub":")" + kA.text() + R"(","devices":[])" + signed_part);
}

// Text that deflate can barely shrink.
std::string noise(std::size_t length, std::uint32_t seed) {
  // A linear congruential generator in wrapping unsigned arithmetic, so a given seed yields the
  // same text on each run. Bits from 16 up are used because the low bits of such a generator
  // repeat quickly. The characters run from '!' (33) to 'z' (122).
  std::string text;
  for (std::size_t i = 0; i < length; ++i) {
    seed = seed * 1103515245u + 12345u;
    text.push_back(static_cast<char>('!' + (seed >> 16) % 90));
  }
  // Quotes and backslashes would be escaped in JSON and add to the length. Dropping them leaves
  // the text somewhat shorter than asked: about 2 in 90 go, so 300,000 becomes roughly 293,000.
  std::erase_if(text, [](char c) { return c == '"' || c == '\\'; });
  return text;
}

// The seed also becomes the clock's counter, so groups with different seeds differ in their clock
// as well as in their text.
Group noisy_group(std::size_t length, std::uint32_t seed) {
  return Group{EntityKind::Bookmark,
               kB,
               {FieldChange{"notes", json::Value(noise(length, seed)), Clock{1, kA, seed}}},
               std::nullopt};
}

TEST(SyncMessages, SplitAPageThatDoesNotFitOneBody) {
  // Five groups come to nearly 1.5 million characters, too much for one body. The second body
  // shows that three fit together, so filling the first one up would give 3 and 2; the expected 2
  // and 3 match a cut in the middle, 5 / 2 = 2.
  std::vector<Group> five;
  for (std::uint32_t i = 0; i < 5; ++i)
    five.push_back(noisy_group(300'000, i + 1));
  VersionVector covers{{kA, 5}};
  SplitPage page = split_changes_page(five, covers, true);
  ASSERT_FALSE(page.error.has_value()) << page.error->message();
  ASSERT_EQ(page.bodies.size(), 2u);
  EXPECT_EQ(page.bodies[0].groups, 2u);
  EXPECT_EQ(page.bodies[1].groups, 3u);
  auto first = std::get<SyncMessage::Changes>(decode_sync_message(page.bodies[0].body).value().body);
  auto second = std::get<SyncMessage::Changes>(decode_sync_message(page.bodies[1].body).value().body);
  // The caller passed last as true, yet only the final body may say so; otherwise the receiver
  // would take the page as finished after the first part. The covers travel in the first body too.
  EXPECT_FALSE(first.last);
  EXPECT_TRUE(second.last);
  EXPECT_EQ(first.covers, covers);
  EXPECT_EQ(second.groups.back(), five.back());

  // A single group is the smallest unit of a split. When it does not fit by itself there is
  // nothing left to cut, so the result is an error and no bodies.
  std::vector<Group> one{noisy_group(1'200'000, 9)};
  SplitPage refused = split_changes_page(one, covers, true);
  EXPECT_TRUE(refused.bodies.empty());
  ASSERT_TRUE(refused.error.has_value());
  EXPECT_EQ(refused.error->message(), "too large");
  // What fitted before the record that does not stays.
  std::vector<Group> mixed{noisy_group(10, 1), noisy_group(1'200'000, 9)};
  SplitPage partly = split_changes_page(mixed, covers, true);
  // Bodies and error can both be set, so a caller has to look at both: an error does not mean that
  // there is nothing to send.
  EXPECT_EQ(partly.bodies.size(), 1u);
  EXPECT_TRUE(partly.error.has_value());
}

TEST(SyncMessages, ParseARealPageButNotAHostileTree) {
  // Link changes: the real text with the most values per byte after deletions. The budget grows
  // with the text, so a page of 2 MiB tells what one of 16 MiB does.
  std::string group = R"({"entity":"link","uid":")" + kB.text() + R"(","fields":[{"field":")" + kA.text() +
                      R"(","value":true,"clock":{"hlc":112233445566778899,"replica":")" + kA.text() +
                      R"(","counter":7}}]},{"entity":"tag","uid":")" + kB.text() +
                      R"(","gone":{"clock":{"hlc":112233445566778899,"replica":")" + kA.text() +
                      R"(","counter":8},"merged_into":null}})";
  std::string text = R"({"t":"changes","groups":[)";
  // One repetition is 418 bytes with its comma and holds two records. Reaching 2 MiB takes 5,018
  // of them, which makes 10,036 groups, just above the 10,000 checked below. Lengthening the
  // sample record could push the count under that bound.
  while (text.size() < 2 * 1024 * 1024)
    text += group + ",";
  // The loop always leaves a trailing comma; overwriting it closes the array and keeps the JSON
  // valid.
  text.back() = ']';
  text += R"(,"covers":{},"last":true})";
  auto page = decode_sync_message(body(text));
  ASSERT_TRUE(page.has_value()) << page.error().message();
  EXPECT_GT(std::get<SyncMessage::Changes>(page->body).groups.size(), 10'000u);

  // Bare zeros would grow the tree to many times the text: refused before it is built.
  std::string zeros = "[0";
  // Each step adds two bytes and one more value. The margin of 3 leaves room for a step and the
  // closing bracket, so the text ends below MAX_BODY_TEXT_LEN and the refusal is about the number
  // of values, not the length: Malformed, not TooLarge.
  while (zeros.size() + 3 < MAX_BODY_TEXT_LEN)
    zeros += ",0";
  zeros += "]";
  EXPECT_EQ(decode_body(body(zeros)).error().kind, Kind::Malformed);
}

// Builds a presence message of exactly size bytes by stretching a key that control messages skip.
// The 2 taken off is for the closing quote and brace. size must be at least the fixed part plus 2,
// or the unsigned subtraction wraps and append throws.
std::string presence_text(std::size_t size) {
  std::string text = R"({"t":"presence","device":")" + kA.text() + R"(","online":true,"pad":")";
  text.append(size - text.size() - 2, 'p');
  return text + "\"}";
}

TEST(ControlMessages, DecodeWithinTheirLimit) {
  // The limit is inclusive: a text of MAX_CONTROL_LEN bytes decodes, and one byte more is
  // TooLarge.
  auto exact = decode_control(presence_text(MAX_CONTROL_LEN));
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(*exact, (Control{Control::Presence{kA, true}}));
  EXPECT_EQ(decode_control(presence_text(MAX_CONTROL_LEN + 1)).error().kind, Kind::TooLarge);

  // Here an array or a bare string is reported as having no t, whereas the sync and pair decoders
  // answer "expected an object" for an array.
  const std::pair<std::string, std::string> refused[] = {
      {R"({"t":"ping"})", "unknown message ping"},
      {R"({"t":""})", "unknown message "},
      {"[]", "malformed: no t"},
      {R"("challenge")", "malformed: no t"},
      {R"({"nonce":1})", "malformed: no t"},
      {R"({"t":7})", "malformed: no t"},
      {R"({"t":null})", "malformed: no t"},
  };
  for (const auto& [text, message] : refused)
    EXPECT_EQ(error_of(decode_control(text)), message) << text;

  auto epoch = [](std::string_view value) {
    return decode_control(std::string(R"({"t":"epoch","epoch":)") + std::string(value) + "}");
  };
  EXPECT_EQ(epoch("4294967295").value(), (Control{Control::Epoch{4294967295u}}));
  for (const char* value : {"4294967296", "-1", "1.0"})
    EXPECT_EQ(epoch(value).error().kind, Kind::Malformed) << value;

  auto challenge = [](std::string_view nonce) {
    return decode_control(std::string(R"({"t":"challenge","nonce":")") + std::string(nonce) + R"(","time":5})");
  };
  EXPECT_TRUE(challenge(kZeroKey).has_value());
  // 44 characters with two '=' give 33 - 2 = 31 bytes, so this is sound base64 of the wrong length
  // and gets the length message. The next case has 43 characters and lacks its padding, so it
  // fails as base64.
  EXPECT_EQ(error_of(challenge(std::string(42, 'A') + "==")), "malformed: 31 bytes, expected 32");
  EXPECT_EQ(challenge(std::string(43, 'A')).error().kind, Kind::Malformed);
  // This hello has no device, and a missing field is refused even though unknown ones are
  // tolerated.
  EXPECT_EQ(
      decode_control(R"({"t":"hello","key":")" + kZeroKey + R"(","name":"n","app":"1","sig":")" + kZeroSig + "\"}")
          .error()
          .kind,
      Kind::Malformed);

  // Capitals, bare digits, braces and the urn prefix are accepted spellings of one id. Encoding
  // again has to give the lowercase, dashed form, so what is written does not depend on how the
  // peer spelled it.
  for (const char* id : {"0190B2A4-5C7E-7000-8000-00000000000A", "0190b2a45c7e7000800000000000000a",
                         "{0190b2a4-5c7e-7000-8000-00000000000a}", "urn:uuid:0190b2a4-5c7e-7000-8000-00000000000a"}) {
    auto approve = decode_control(std::string(R"({"t":"approve","device":")") + id + "\"}");
    ASSERT_TRUE(approve.has_value()) << id;
    EXPECT_EQ(encode_control(*approve), R"({"t":"approve","device":")" + kA.text() + "\"}");
  }
}

TEST(ControlMessages, RoundTripEveryVariant) {
  DeviceInfo desk{kA, "Desk", {}, DeviceStatus::active, 17};
  Control::Welcome welcome{DeviceStatus::pending, kB, 3, {desk}, {kA, kB}, 99, std::nullopt};
  // started_over is empty, and the writer leaves its key out instead of writing null. When it is
  // set, as below, it comes last, after time.
  EXPECT_EQ(encode_control({welcome}), R"({"t":"welcome","status":"pending","hub":")" + kB.text() +
                                           R"(","epoch":3,"devices":[{"id":")" + kA.text() +
                                           R"(","name":"Desk","key":")" + kZeroKey +
                                           R"(","status":"active","last_seen":17}],"online":[")" + kA.text() +
                                           R"(",")" + kB.text() + R"("],"time":99})");
  Control::Welcome restarted = welcome;
  restarted.started_over = StartedOver{kA, 5, 2};
  std::string text = encode_control({restarted});
  EXPECT_TRUE(text.ends_with(R"(,"time":99,"started_over":{"by":")" + kA.text() + R"(","at":5,"epoch":2}})")) << text;
  // Null reads as absent; records inside control messages may be arrays; extra keys are skipped.
  auto with_null = decode_control(R"({"t":"welcome","status":{"pending":null},"hub":")" + kB.text() +
                                  R"(","epoch":3,"devices":[[")" + kA.text() + R"(","Desk",")" + kZeroKey +
                                  R"(","active",17]],"online":[")" + kA.text() + R"(",")" + kB.text() +
                                  R"("],"time":99,"started_over":null,"extra":[1]})");
  ASSERT_TRUE(with_null.has_value()) << with_null.error().message();
  // The status arrived as the object {"pending":null} and the device as an array in field order,
  // yet both must equal the values built from plain structs.
  EXPECT_EQ(*with_null, (Control{welcome}));

  crypto::Key32 nonce = testing::filled<32>(7);
  crypto::Signature sig = testing::filled<64>(8);
  // Among the ordinary values are a name with quotes, which must survive escaping, an epoch at the
  // 32-bit maximum, a default-constructed id, and a welcome both with and without started_over.
  const Control all[] = {
      {Control::Challenge{nonce, 1700000000000}},
      {Control::Hello{kA, nonce, "Laptop", "1.4.2", sig}},
      {welcome},
      {restarted},
      {Control::Presence{kB, false}},
      {Control::Device{desk}},
      {Control::Account{kA, 4294967295u}},
      {Control::Approve{kA}},
      {Control::Revoke{kB}},
      {Control::SetHub{kA}},
      {Control::Rename{kB, "Kitchen \"tablet\""}},
      {Control::Epoch{9}},
      {Control::StartOver{"token-1"}},
      {Control::Error{"stale_sign_in"}},
      {Control::Undeliverable{Uuid{}}},
  };
  for (const Control& control : all) {
    std::string encoded = encode_control(control);
    EXPECT_TRUE(encoded.starts_with(R"({"t":")")) << encoded;
    auto back = decode_control(encoded);
    ASSERT_TRUE(back.has_value()) << encoded << " " << back.error().message();
    EXPECT_EQ(*back, control) << encoded;
  }
}

TEST(PairMessages, RoundTripAndRefuseAsTheyShould) {
  crypto::PublicKey key = testing::filled<32>(1);
  crypto::Signature sig = testing::filled<64>(2);
  crypto::SealedKey sealed = testing::filled<48>(3);
  // The fill bytes differ between the commitment, the key, the signature and the sealed key, so
  // fields swapped by the codec would not compare equal. Epochs cover both ends of the range, 0
  // and 4294967295.
  const PairMessage all[] = {
      {PairMessage::PairOffer{kA, testing::filled<32>(4), key, sig}},
      {PairMessage::PairAccept{key, sig}},
      {PairMessage::PairReveal{key}},
      {PairMessage::PairKey{4294967295u, sealed}},
      {PairMessage::RekeyOffer{kB, key, sig}},
      {PairMessage::RekeyAccept{key, sig}},
      {PairMessage::RekeyKey{0, sealed}},
      {PairMessage::Error{WireErrorCode::bad_signature}},
  };
  for (const PairMessage& message : all) {
    auto back = decode_pair_message(encode_pair_message(message).value());
    ASSERT_TRUE(back.has_value()) << pair_message_json(message);
    EXPECT_EQ(*back, message);
  }
  EXPECT_EQ(pair_message_json({PairMessage::Error{WireErrorCode::outdated}}), R"({"t":"error","code":"outdated"})");

  const std::string b32 = kZeroKey, b64 = kZeroSig;
  // The order of the checks matters here. A pair_offer with eph is called outdated before its
  // unknown zz is looked at, and of two unknown keys aa is named although zz stands first in the
  // text. Lengths follow from base64: 84 characters without padding give 63 bytes, and 64 give the
  // 48 a sealed key needs, so in the two epoch cases the epoch alone is at fault.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"t":"pair_offer","eph":1,"zz":2})", "outdated message pair_offer"},
      {R"({"t":"pair_reveal","eph":")" + b32 + R"(","zz":1,"aa":2})", "unknown field pair_reveal.aa"},
      {R"({"t":"pair_reveal","eph":")" + b32 + R"(","sig":")" + b64 + "\"}", "unknown field pair_reveal.sig"},
      {R"({"t":"pair_accept","eph":")" + b32 + R"(","sig":")" + b64 + R"(","extra":1})",
       "unknown field pair_accept.extra"},
      {R"({"t":"pair_offer","device":")" + kA.text() + R"(","commit":")" + b32 + R"(","key":")" + std::string(42, 'A') +
           R"(==","sig":")" + b64 + "\"}",
       "malformed: 31 bytes, expected 32"},
      {R"({"t":"pair_key","epoch":1,"sealed":")" + b32 + "\"}", "malformed: 32 bytes, expected 48"},
      {R"({"t":"pair_accept","eph":")" + b32 + R"(","sig":")" + std::string(84, 'A') + "\"}",
       "malformed: 63 bytes, expected 64"},
      {R"({"t":"pair_reveal","eph":")" + std::string(43, 'A') + "\"}", ""},
      {R"({"t":"pair_key","epoch":-1,"sealed":")" + std::string(64, 'A') + "\"}", ""},
      {R"({"t":"pair_key","epoch":4294967296,"sealed":")" + std::string(64, 'A') + "\"}", ""},
      {R"({"t":"Pair_Offer"})", "unknown message Pair_Offer"},
      {R"({"t":"pair-offer"})", "unknown message pair-offer"},
      {R"({"t":"hello"})", "unknown message hello"},
      {R"({"t":1})", "malformed: no t"},
      {"[]", "malformed: expected an object"},
  };
  for (const auto& [text, message] : cases) {
    auto result = pair_text(text);
    ASSERT_FALSE(result.has_value()) << text;
    if (message.empty())
      EXPECT_EQ(result.error().kind, Kind::Malformed) << text;
    else
      EXPECT_EQ(result.error().message(), message) << text;
  }
  // A pair accept or rekey offer may carry "eph"; an unknown code reads as unknown.
  EXPECT_TRUE(
      pair_text(R"({"t":"rekey_offer","device":")" + kA.text() + R"(","eph":")" + b32 + R"(","sig":")" + b64 + "\"}")
          .has_value());
  EXPECT_EQ(std::get<PairMessage::Error>(pair_text(R"({"t":"error","code":"newer"})").value().body).code,
            WireErrorCode::unknown);
  auto upper = pair_text(R"({"t":"rekey_offer","device":"0190B2A45C7E7000800000000000000A","eph":")" + b32 +
                         R"(","sig":")" + b64 + "\"}");
  ASSERT_TRUE(upper.has_value());
  EXPECT_NE(pair_message_json(*upper).find(kA.text()), std::string::npos);
  // Pair messages are a few hundred bytes: a longer text is refused before it is parsed.
  std::string padded = R"({"t":"pair_reveal","eph":")" + b32 + "\"}";
  // Spaces after the opening brace are legal JSON, so the message stays the same while its text
  // grows to exactly MAX_PAIR_TEXT_LEN. One more space then changes the result to TooLarge, which
  // shows that the length is what counts.
  padded.insert(1, MAX_PAIR_TEXT_LEN - padded.size(), ' ');
  EXPECT_TRUE(pair_text(padded).has_value());
  padded.insert(1, " ");
  EXPECT_EQ(pair_text(padded).error().kind, Kind::TooLarge);
}

TEST(DeviceRecords, ReadStrictlyAndCompareInOrder) {
  // status is inserted as raw JSON, so callers bring their own quotes and can also pass an object
  // or a number.
  auto info = [](std::string_view status, std::string_view key = kZeroKey, std::string_view extra = "") {
    return read_device_info(json::parse(std::string(R"({"id":")") + kA.text() + R"(","name":"n","key":")" +
                                        std::string(key) + R"(","status":)" + std::string(status) +
                                        R"(,"last_seen":1)" + std::string(extra) + "}")
                                .value());
  };
  EXPECT_EQ(info(R"("active")")->status, DeviceStatus::active);
  EXPECT_EQ(info(R"({"revoked":{}})")->status, DeviceStatus::revoked);
  EXPECT_TRUE(info(R"("active")", kZeroKey, R"(,"platform":"linux")").has_value());
  // The object form of a status must carry no content: null and {} are accepted elsewhere in these
  // tests, while {"active":1} is refused.
  for (const char* status : {R"("Active")", R"("paused")", R"({"active":1})", "1"})
    EXPECT_FALSE(info(status).has_value()) << status;
  EXPECT_FALSE(info(R"("active")", std::string(43, 'A')).has_value());
  // The reader's own errors are plain strings without the "malformed: " prefix that
  // decode_control's messages carry.
  EXPECT_EQ(info(R"("active")", std::string(42, 'A') + "==").error(), "31 bytes, expected 32");
  // Without padding, 44 characters decode to 33 bytes, one too many.
  EXPECT_EQ(info(R"("active")", std::string(44, 'A')).error(), "33 bytes, expected 32");

  std::vector<RosterEntry> ab{{kA, testing::filled<32>(1)}, {kB, testing::filled<32>(2)}};
  std::vector<RosterEntry> ba{ab[1], ab[0]};
  std::vector<RosterEntry> other_key = ab;
  // Flips a single bit in the second key, 2 becoming 3, while both ids stay equal. The comparison
  // must therefore read the keys and go beyond the first entry.
  other_key[1].key[0] ^= 1;
  EXPECT_TRUE(roster_entries_equal(ab, ab));
  EXPECT_FALSE(roster_entries_equal(ab, ba));
  EXPECT_FALSE(roster_entries_equal(ab, other_key));
  // The shorter list matches the longer one as far as it goes, so equality has to compare the
  // lengths too.
  EXPECT_FALSE(roster_entries_equal(ab, std::span(ab).first(1)));
}

} // namespace
} // namespace tessalytack::sync
