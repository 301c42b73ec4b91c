// The updater: reads the signed update manifest of the update host, chooses this system's entry,
// downloads the package and checks its signature. The manifest is a JSON object
//   {"version": "0.2.0", "notes": "text or null", "platforms": {"linux-x86_64-deb":
//    {"url": "https://…", "signature": "<base64 of the package's minisign signature file>"}}}
// signed by the minisign signature file served beside it ("latest.json.minisig"). A package's
// trusted comment names the version it was made for ("version:0.2.0"), so an old package cannot
// be passed off under a newer manifest. The caller's thread waits; call from a task thread.
#pragma once

#include "shell/package_kind.hpp"
#include "shell/updates/minisign.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessalytack::io {
class Transfers;
}

namespace tessalytack::shell::updates {

struct UpdaterSettings {
  // The manifest's HTTPS address.
  std::string manifest_url{};
  // The base64 line of the public key the build trusts.
  std::string public_key{};
  std::string current_version{};
  PackageKind package_kind = PackageKind::none;
  std::chrono::milliseconds timeout{30000};
  // PEM text of an authority trusted instead of the system's (tests).
  std::string authority{};
};

// What a check found and what downloading it needs.
struct Update {
  std::string version{};
  std::optional<std::string> notes{};
  std::string url{};
  // The package's signature file, as the manifest carries it (base64).
  std::string signature{};
  friend bool operator==(const Update&, const Update&) = default;
};

struct UpdaterError {
  enum class Kind : std::uint8_t {
    // The manifest has no entry for this system: its own key, or (for a known package kind) none
    // of the keys tried after it.
    no_target,
    no_fallback_target,
    network,
    bad_manifest,
    bad_signature,
    cancelled,
    failed,
  };
  Kind kind;
  std::string text;

  [[nodiscard]] bool means_no_entry() const { return kind == Kind::no_target || kind == Kind::no_fallback_target; }
};

// The manifest keys this build looks for, best first: "linux-x86_64-deb", then "linux-x86_64".
[[nodiscard]] std::vector<std::string> platform_keys(PackageKind kind);

// Dotted numeric versions ("1.10.0" after "1.9.2"); a part with a pre-release ("1.0.0-rc1")
// comes before the release. Negative, zero or positive as `a` is older, the same or newer.
[[nodiscard]] int compare_versions(std::string_view a, std::string_view b);

// The update a verified manifest offers to this build: nothing when it is not newer.
[[nodiscard]] std::expected<std::optional<Update>, UpdaterError> read_manifest(std::string_view manifest,
                                                                               const UpdaterSettings& settings);

// Fetches the manifest and its signature and reads them.
[[nodiscard]] std::expected<std::optional<Update>, UpdaterError> check_for_update(io::Transfers& transfers,
                                                                                  const UpdaterSettings& settings);

// The package's bytes checked against the update's signature: the key, the data, the trusted
// comment, and the version it names.
[[nodiscard]] std::expected<void, UpdaterError> verify_package(std::string_view bytes, const Update& update,
                                                               const UpdaterSettings& settings);

struct DownloadProgress {
  std::function<void(std::size_t length, std::optional<std::uint64_t> total)> on_chunk{};
  const std::atomic<bool>* cancel = nullptr;
};

// Downloads the package and verifies it (verify_package); the bytes.
[[nodiscard]] std::expected<std::string, UpdaterError> download_update(io::Transfers& transfers, const Update& update,
                                                                       const UpdaterSettings& settings,
                                                                       const DownloadProgress& progress);

} // namespace tessalytack::shell::updates
