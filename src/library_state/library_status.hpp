// The state of the library as the page reads and hears it (opening, ready, failed), and why a
// library file that the person picked cannot be used. Plain values; any thread.
#pragma once

#include "library_state/open_failure.hpp"
#include "records/json_form.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace tessalytack::library_state {

struct StatusOpening {
  friend bool operator==(const StatusOpening&, const StatusOpening&) = default;
};

struct StatusReady {
  // Found damaged after the open; the connection then stays query-only.
  bool damaged = false;
  // The new name of a library of an earlier build that the open moved aside.
  std::optional<std::string> moved_aside;

  friend bool operator==(const StatusReady&, const StatusReady&) = default;
};

constexpr auto json_form(std::type_identity<StatusReady>) {
  return records::record<StatusReady>("StatusReady", records::field("damaged", &StatusReady::damaged),
                                      records::field("moved_aside", &StatusReady::moved_aside));
}

struct LibraryStatus : std::variant<StatusOpening, StatusReady, OpenFailure> {
  using variant::variant;
};

constexpr auto json_form(std::type_identity<LibraryStatus>) {
  return records::tagged<LibraryStatus>("LibraryStatus", "state", "opening", "ready", "failed");
}

struct ProblemNotDatabase {
  friend bool operator==(const ProblemNotDatabase&, const ProblemNotDatabase&) = default;
};
struct ProblemNotOurs {
  friend bool operator==(const ProblemNotOurs&, const ProblemNotOurs&) = default;
};
struct ProblemNewer {
  std::int64_t schema = 0;
  std::int64_t supported = library_db::kLibrarySchemaVersion;
  friend bool operator==(const ProblemNewer&, const ProblemNewer&) = default;
};
struct ProblemDamaged {
  std::string detail;
  friend bool operator==(const ProblemDamaged&, const ProblemDamaged&) = default;
};
struct ProblemUnreadable {
  std::string detail;
  friend bool operator==(const ProblemUnreadable&, const ProblemUnreadable&) = default;
};

constexpr auto json_form(std::type_identity<ProblemNewer>) {
  return records::record<ProblemNewer>("ProblemNewer", records::field("schema", &ProblemNewer::schema),
                                       records::field("supported", &ProblemNewer::supported));
}
constexpr auto json_form(std::type_identity<ProblemDamaged>) {
  return records::record<ProblemDamaged>("ProblemDamaged", records::field("detail", &ProblemDamaged::detail));
}
constexpr auto json_form(std::type_identity<ProblemUnreadable>) {
  return records::record<ProblemUnreadable>("ProblemUnreadable", records::field("detail", &ProblemUnreadable::detail));
}

struct LibraryProblem
    : std::variant<ProblemNotDatabase, ProblemNotOurs, ProblemNewer, ProblemDamaged, ProblemUnreadable> {
  using variant::variant;
};

constexpr auto json_form(std::type_identity<LibraryProblem>) {
  return records::tagged<LibraryProblem>("LibraryProblem", "problem", "not_database", "not_ours", "newer", "damaged",
                                         "unreadable");
}

} // namespace tessalytack::library_state
