#include "main_args.hpp"

#include "base/diag.hpp"

#include <algorithm>
#include <string_view>

namespace tessalytack {
namespace {

constexpr std::string_view kPackageManifests = "--package-manifests";

} // namespace

std::optional<RegistrationMode> registration_mode(std::span<const std::string> args) {
  if (args.empty())
    return std::nullopt;
  const std::string& first = args.front();
  if (first == "--register-host")
    return RegistrationMode::register_host;
  if (first == "--unregister-host")
    return RegistrationMode::unregister_host;
  if (first == kPackageManifests)
    return RegistrationMode::package_manifests;
  return std::nullopt;
}

// The native-messaging registration belongs to the companion channel, which this build does not
// have yet; until then every mode ends as its failure does, with the same status and lines.
int run_registration_mode(RegistrationMode mode, std::span<const std::string> rest) {
  switch (mode) {
  case RegistrationMode::register_host:
  case RegistrationMode::unregister_host:
    return 1;
  case RegistrationMode::package_manifests: {
    constexpr std::string_view kinds[] = {"deb", "rpm", "arch"};
    if (rest.size() < 2 || std::ranges::find(kinds, std::string_view(rest[0])) == std::end(kinds)) {
      diag("usage: tessalytack {} <deb|rpm|arch> <root>", kPackageManifests);
      return 1;
    }
    diag("cannot write the native-messaging manifests: this build has no companion channel");
    return 1;
  }
  }
  return 1;
}

std::optional<int> main_args(std::span<const std::string> args) {
  std::optional<RegistrationMode> mode = registration_mode(args);
  if (!mode)
    return std::nullopt;
  return run_registration_mode(*mode, args.subspan(1));
}

bool started_by_autostart(std::span<const std::string> argv) {
  return std::ranges::find(argv, std::string_view("--autostart")) != argv.end();
}

} // namespace tessalytack
