/*
 * Turns a registration mode from the command line into calls on the registration functions and
 * their results into an exit status, 0 or 1. main_args picks the mode and collects this run's
 * places, then run_registration_mode does the work.
 */
#include "native_host/modes.hpp"

#include "base/diag.hpp"

#include <iostream>

namespace tessalytack::native_host {

int run_registration_mode(RegistrationMode mode, std::span<const std::string> rest, const Places& places,
                          std::ostream& out) {
  switch (mode) {
  case RegistrationMode::register_host: {
    const Outcome done =
        places.appimage ? register_native_host_from_appimage(places, *places.appimage) : register_native_host(places);
    return done ? 0 : 1;
  }
  case RegistrationMode::unregister_host:
    return unregister_native_host(places) ? 0 : 1;
  case RegistrationMode::package_manifests: {
    // The size test comes first because rest[0] must exist before it is compared; arguments after
    // the root are ignored.
    if (rest.size() < 2 || (rest[0] != "deb" && rest[0] != "rpm" && rest[0] != "arch")) {
      diag("usage: tessalytack --package-manifests <deb|rpm|arch> <root>");
      return 1;
    }
    auto written = package_native_host_manifests(rest[0], rest[1], places.extensions);
    if (!written) {
      diag("{}", written.error());
      return 1;
    }
    for (const std::filesystem::path& path : *written)
      out << path.string() << '\n';
    // Flushing before the test lets a write error still hidden by buffering reach the exit status.
    out.flush();
    return out ? 0 : 1;
  }
  }
  return 1;
}

std::optional<int> main_args(std::span<const std::string> args) {
  const std::optional<RegistrationMode> mode = registration_mode(args);
  if (!mode)
    return std::nullopt;
  return run_registration_mode(*mode, args.subspan(1), places_of_this_run(), std::cout);
}

} // namespace tessalytack::native_host
