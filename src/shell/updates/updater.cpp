/*
 * Finds, fetches and checks a newer build of the program. check_for_update fetches the manifest
 * and its signature and verifies the one against the other before read_manifest parses it, picks
 * this system's entry and compares versions. The Update it returns carries the address and
 * signature that download_update needs, and verify_package then holds the downloaded bytes against
 * that signature and version. The functions keep no state between calls: what they need comes in
 * through the settings and the Update. Failures come back as an UpdaterError whose kind tells the
 * caller what went wrong.
 */
#include "shell/updates/updater.hpp"

#include "net/service.hpp"

#include <nlohmann/json.hpp>

#include <charconv>

namespace tessalytack::shell::updates {
namespace {

using Kind = UpdaterError::Kind;

constexpr std::string_view kSystem = "linux-x86_64";
constexpr long kMaxRedirects = 5;

UpdaterError error(Kind kind, std::string text) { return {kind, std::move(text)}; }

// Every request goes to the host of the address it is for: the update host for the manifest and
// its signature, and the package's own host, which only the signed manifest names.
net::Service service_for(const std::string& address, const UpdaterSettings& settings) {
  return {.host = address,
          .connect_timeout = settings.timeout,
          .total_timeout = settings.timeout,
          .user_agent = "TessalyTack/" + settings.current_version,
          .max_redirects = kMaxRedirects,
          .authority = settings.authority};
}

// A GET whose answer must be 2xx.
std::expected<std::string, UpdaterError> fetch(io::Transfers& transfers, net::Request request,
                                               const UpdaterSettings& settings, std::string_view what,
                                               std::chrono::milliseconds total_timeout) {
  const net::Service service = service_for(request.address, settings);
  request.time_limit = total_timeout;
  auto answer = net::send_and_wait(transfers, service, std::move(request));
  if (!answer)
    return std::unexpected(error(answer.error() == net::FetchFailure::Cancelled ? Kind::cancelled : Kind::network,
                                 std::string(what) + ": " + answer.error().text));
  // An error page also has a body; without this test its text would go on to be checked as a
  // manifest, signature or package.
  if (answer->status < 200 || answer->status > 299)
    return std::unexpected(
        error(Kind::failed, std::string(what) + ": the server answered " + std::to_string(answer->status)));
  return std::move(answer->body);
}

std::string_view kind_word(PackageKind kind) {
  switch (kind) {
  case PackageKind::appimage:
    return "appimage";
  case PackageKind::deb:
    return "deb";
  case PackageKind::rpm:
    return "rpm";
  case PackageKind::none:
    break;
  }
  return "";
}

// One part of a version: its number and whether a pre-release follows it.
struct VersionPart {
  unsigned long long number = 0;
  std::string_view rest;
};

// Reads the leading digits and leaves the remainder: "0-rc1" gives number 0 and rest "-rc1". Text
// without leading digits, the empty text included, gives number 0 and itself as rest. The rest is
// a view into the argument, so the argument's characters must outlive it.
VersionPart part_of(std::string_view text) {
  VersionPart part;
  auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), part.number);
  if (failed != std::errc())
    part.number = 0;
  part.rest = text.substr(static_cast<std::size_t>(end - text.data()));
  return part;
}

std::optional<std::string> string_member(const nlohmann::json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string())
    return std::nullopt;
  return found->get<std::string>();
}

} // namespace

std::vector<std::string> platform_keys(PackageKind kind) {
  const std::string_view word = kind_word(kind);
  if (word.empty())
    return {std::string(kSystem)};
  return {std::string(kSystem) + "-" + std::string(word), std::string(kSystem)};
}

int compare_versions(std::string_view a, std::string_view b) {
  if (a.starts_with('v'))
    a.remove_prefix(1);
  if (b.starts_with('v'))
    b.remove_prefix(1);
  // Runs until both are used up, and a version that ends early goes on with empty parts that count
  // as 0: "1.2" equals "1.2.0". For "1.10.0" and "1.9.2" the first parts tie and 10 against 9
  // decides, where comparing as text would put "1.10.0" first.
  while (!a.empty() || !b.empty()) {
    const std::string_view a_part = a.substr(0, a.find('.'));
    const std::string_view b_part = b.substr(0, b.find('.'));
    const VersionPart x = part_of(a_part);
    const VersionPart y = part_of(b_part);
    if (x.number != y.number)
      return x.number < y.number ? -1 : 1;
    // "1.0.0-rc1" comes before "1.0.0"; two pre-releases compare as text.
    if (x.rest != y.rest) {
      if (x.rest.empty())
        return 1;
      if (y.rest.empty())
        return -1;
      return x.rest < y.rest ? -1 : 1;
    }
    a = a_part.size() < a.size() ? a.substr(a_part.size() + 1) : std::string_view();
    b = b_part.size() < b.size() ? b.substr(b_part.size() + 1) : std::string_view();
  }
  return 0;
}

std::expected<std::optional<Update>, UpdaterError> read_manifest(std::string_view manifest,
                                                                 const UpdaterSettings& settings) {
  // With exceptions off, malformed text parses to a discarded value, which is not an object
  // either, so one test covers both cases.
  const nlohmann::json document = nlohmann::json::parse(manifest, nullptr, false);
  if (!document.is_object())
    return std::unexpected(error(Kind::bad_manifest, "the update manifest is not a JSON object"));
  const std::optional<std::string> version = string_member(document, "version");
  if (!version || version->empty())
    return std::unexpected(error(Kind::bad_manifest, "the update manifest names no version"));
  auto platforms = document.find("platforms");
  if (platforms == document.end() || !platforms->is_object())
    return std::unexpected(error(Kind::bad_manifest, "the update manifest has no platform list"));

  const std::vector<std::string> keys = platform_keys(settings.package_kind);
  auto entry = platforms->end();
  for (const std::string& key : keys)
    if (entry = platforms->find(key); entry != platforms->end())
      break;
  // This comes before the version comparison, so a missing entry is an error even when the
  // manifest's version is not newer. One key means the package kind is none; with two, both the
  // specific and the general key were tried.
  if (entry == platforms->end()) {
    if (keys.size() == 1)
      return std::unexpected(error(Kind::no_target, "the platform list has no entry " + keys.front()));
    return std::unexpected(
        error(Kind::no_fallback_target, "the platform list has no entry " + keys.front() + " nor " + keys.back()));
  }
  // An empty optional is a success: the manifest was good and offers nothing newer. Equal versions
  // compare as 0 and end here too.
  if (compare_versions(*version, settings.current_version) <= 0)
    return std::optional<Update>();

  std::optional<std::string> address = entry->is_object() ? string_member(*entry, "url") : std::nullopt;
  std::optional<std::string> signature = entry->is_object() ? string_member(*entry, "signature") : std::nullopt;
  if (!address || !signature)
    return std::unexpected(error(Kind::bad_manifest, "the manifest's entry lacks its address or signature"));
  Update update{
      .version = *version, .notes = string_member(document, "notes"), .url = *address, .signature = *signature};
  return std::optional<Update>(std::move(update));
}

std::expected<std::optional<Update>, UpdaterError> check_for_update(io::Transfers& transfers,
                                                                    const UpdaterSettings& settings) {
  // Reading the key first means that an unreadable key ends the check before a request is sent.
  auto key = read_minisign_key(settings.public_key);
  if (!key)
    return std::unexpected(error(Kind::failed, "the build's update key cannot be read: " + key.error()));
  auto manifest =
      fetch(transfers, {.address = settings.manifest_url}, settings, "the update manifest", settings.timeout);
  if (!manifest)
    return std::unexpected(manifest.error());
  auto signature = fetch(transfers, {.address = settings.manifest_url + ".minisig"}, settings,
                         "the manifest's signature", settings.timeout);
  if (!signature)
    return std::unexpected(signature.error());
  // The signature covers the exact bytes received, so they are verified before anything parses
  // them.
  if (auto verified = verify_minisign(*manifest, *signature, *key); !verified)
    return std::unexpected(error(Kind::bad_signature, "the update manifest: " + verified.error().text));
  return read_manifest(*manifest, settings);
}

std::expected<void, UpdaterError> verify_package(std::string_view bytes, const Update& update,
                                                 const UpdaterSettings& settings) {
  auto key = read_minisign_key(settings.public_key);
  if (!key)
    return std::unexpected(error(Kind::failed, "the build's update key cannot be read: " + key.error()));
  // The manifest holds the whole signature file as base64, so it is decoded back to that file's
  // text before verify_minisign reads it.
  auto signature_file = decode_base64(update.signature);
  if (!signature_file)
    return std::unexpected(error(Kind::bad_signature, "the package's signature is not base64"));
  auto comment = verify_minisign(bytes, *signature_file, *key);
  if (!comment)
    return std::unexpected(error(Kind::bad_signature, "the package: " + comment.error().text));
  // The comment's words; the one that starts "version:" names what the package was made for.
  std::string_view words = *comment;
  std::optional<std::string_view> named;
  // With "timestamp:1 version:0.2.0" the first word is passed over and the second gives "0.2.0".
  // Two separators in a row make an empty word, which matches nothing, and the first version word
  // wins over later ones.
  while (!words.empty()) {
    const std::size_t end = words.find_first_of(" \t");
    const std::string_view word = words.substr(0, end);
    if (word.starts_with("version:") && !named)
      named = word.substr(8);
    words = end == std::string_view::npos ? std::string_view() : words.substr(end + 1);
  }
  if (!named)
    return std::unexpected(error(Kind::bad_signature, "the package's signature does not name its version"));
  // Compared as text and not with compare_versions, so the spelling must match the manifest's:
  // "v0.2.0" is refused for "0.2.0".
  if (*named != update.version)
    return std::unexpected(error(Kind::bad_signature, "the package was signed for version " + std::string(*named) +
                                                          ", not " + update.version));
  return {};
}

std::expected<std::string, UpdaterError> download_update(io::Transfers& transfers, const Update& update,
                                                         const UpdaterSettings& settings,
                                                         const DownloadProgress& progress) {
  // A package may be large: the whole download gets ten times the requests' time.
  net::Request request{.address = update.url};
  if (progress.on_chunk)
    request.on_chunk = [report = progress.on_chunk](std::size_t length, std::uint64_t,
                                                    std::optional<std::uint64_t> total) { report(length, total); };
  // Only the pointer is captured, so the flag must live until fetch returns; another thread may
  // set it meanwhile, as it is atomic.
  if (progress.cancel != nullptr)
    request.cancelled = [flag = progress.cancel] { return flag->load(); };
  // With the default timeout of 30000 ms the package gets 300000 ms, which is five minutes.
  auto bytes = fetch(transfers, std::move(request), settings, "the package", settings.timeout * 10);
  if (!bytes)
    return std::unexpected(bytes.error());
  if (auto verified = verify_package(*bytes, update, settings); !verified)
    return std::unexpected(verified.error());
  return std::move(*bytes);
}

} // namespace tessalytack::shell::updates
