#include "net/fetch_failure.hpp"

namespace tessalytack::net {

FetchFailure::FetchFailure(Kind failed, const url::Url& at) : kind(failed), address(at.href_without_fragment()) {
  if (at.username().empty() && at.password().empty())
    return;
  // The user information stands right after "//" and ends at the first "@": one inside it is
  // percent-encoded.
  const auto start = address.find("//");
  const auto end = start == std::string::npos ? std::string::npos : address.find('@', start + 2);
  if (end != std::string::npos)
    address.erase(start + 2, end - start - 1);
}

std::string FetchFailure::diagnostic() const {
  const char* what = kind == Refused     ? "refused"
                     : kind == Timeout   ? "timed out"
                     : kind == Cancelled ? "cancelled"
                                         : "failed";
  return address.empty() ? std::string(what) : address + ": " + what;
}

} // namespace tessalytack::net
