/*
 * Builds the capture socket's path from two environment values. capture_socket_path reads them and
 * hands them to capture_socket_path_from, which applies the rules without looking at the
 * environment itself. The file system is not touched.
 */
#include "capture_server/socket_path.hpp"

#include "url/percent_encode.hpp"

#include <cstdlib>

namespace tessalytack::capture_server {

namespace {

std::optional<std::string_view> environment_value(const char* name) {
  // The view points into the environment's own storage, so it must be used before that variable
  // changes.
  if (const char* value = std::getenv(name))
    return std::string_view(value);
  return std::nullopt;
}

bool is_plain_file_name(std::string_view name) {
  // ".." is refused anywhere in the name: "a..b" gives capture.sock, while "work" gives work.sock.
  return !name.empty() && url::is_valid_utf8(name) && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos && name.find("..") == std::string_view::npos;
}

} // namespace

std::string socket_file_name(std::optional<std::string_view> pipe) {
  if (pipe && is_plain_file_name(*pipe))
    return std::string(*pipe) + ".sock";
  return std::string(kDefaultSocketName);
}

std::expected<std::filesystem::path, SocketPathError>
capture_socket_path_from(std::optional<std::string_view> runtime_dir, std::optional<std::string_view> pipe) {
  // An empty value would otherwise give a relative path, dependent on the working directory.
  if (!runtime_dir || runtime_dir->empty())
    return std::unexpected(SocketPathError{SocketPathErrorKind::not_found,
                                           "XDG_RUNTIME_DIR is not set: the capture socket has no private folder"});
  return std::filesystem::path(*runtime_dir) / "tessalytack" / socket_file_name(pipe);
}

std::expected<std::filesystem::path, SocketPathError> capture_socket_path() {
  return capture_socket_path_from(environment_value("XDG_RUNTIME_DIR"), environment_value("TESSALYTACK_PIPE"));
}

} // namespace tessalytack::capture_server
