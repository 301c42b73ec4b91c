/*
 * Gathers what the program offers its page from the program's own tables, and compares a stored
 * copy with it. program_catalogue builds the JSON, catalogue_text lays it out, and
 * catalogue_differences parses a file's text and lists the mismatches, falling back on
 * catalogue_text to judge the layout once the contents agree. record_types_text stands apart: it
 * feeds the record types to a RecordTypes collector and returns the TypeScript it gathered. No
 * files are read or written here; callers pass and receive text.
 */
#include "page_catalogue.hpp"

#include "account/deletion.hpp"
#include "capabilities.hpp"
#include "commands/dispatch.hpp"
#include "commands/library/bookmark_commands.hpp"
#include "events/event_name.hpp"
#include "feeds/feed_records.hpp"
#include "interface/app_context.hpp"
#include "library/bookmarks/edits.hpp"
#include "library_state/library_status.hpp"
#include "record_types.hpp"
#include "records/backup_records.hpp"
#include "records/destination_records.hpp"
#include "records/edits.hpp"
#include "records/library.hpp"
#include "records/list_records.hpp"
#include "records/mcp.hpp"
#include "records/offline_records.hpp"
#include "transfer/library_restore.hpp"
#include "transfer/restore_check.hpp"
#include "web/link_check_run.hpp"
#include "web/preview_refresh_run.hpp"

#include <fmt/format.h>

#include <cstddef>

namespace tessalytack::catalogue {
namespace {

// Writes the array on one line with a space after each comma, as in ["id", "url"], and an empty
// one as []. Both the file and the difference messages use it.
std::string list_text(const Json& names) {
  std::string text = "[";
  for (const Json& name : names) {
    // Beyond the opening bracket, any text means a name has already been written.
    if (text.size() > 1)
      text += ", ";
    text += name.dump();
  }
  return text + "]";
}

// Members of `from` that `other` lacks, as sentences.
void missing_members(const Json& from, const Json& other, std::string_view what, std::string_view where,
                     std::vector<std::string>& out) {
  for (const auto& [key, value] : from.items())
    if (!other.contains(key))
      out.push_back(fmt::format("{} {}: {}", what, key, where));
}

std::vector<std::string> names_of(const Json& list) {
  std::vector<std::string> names;
  // An entry that is no string is kept as its JSON text, so a stray 5 in a file's list is reported
  // as event 5 instead of throwing.
  for (const Json& name : list)
    names.push_back(name.is_string() ? name.get<std::string>() : name.dump());
  return names;
}

// Compares the lists as sets: a changed order or a repeated name passes here and is caught by the
// text comparison at the end of catalogue_differences.
void compare_events(const Json& program, const Json& file, std::vector<std::string>& out) {
  const std::vector<std::string> ours = names_of(program);
  const std::vector<std::string> theirs = names_of(file);
  for (const std::string& name : ours)
    if (std::ranges::find(theirs, name) == theirs.end())
      out.push_back(fmt::format("event {}: sent by the program, missing from the file", name));
  for (const std::string& name : theirs)
    if (std::ranges::find(ours, name) == ours.end())
      out.push_back(fmt::format("event {}: in the file, not sent by the program", name));
}

} // namespace

Json program_catalogue() {
  Json commands = Json::object();
  for (const commands::CommandDescriptor& command : commands::command_table()) {
    Json keys = Json::array();
    for (std::string_view key : command.arguments)
      keys.push_back(key);
    commands[std::string(command.name)] = std::move(keys);
  }
  Json events = Json::array();
  // Each index is cast to an event, so the enumeration's values must run from 0 to kEventCount - 1
  // without gaps.
  for (std::size_t i = 0; i < events::kEventCount; ++i)
    events.push_back(events::event_name(static_cast<events::EventName>(i)));
  const interface::AppContext context = interface::build_app_context();
  // The capabilities arrive as JSON text and are parsed so that they nest as a value; left as text
  // they would become one quoted string.
  return Json{{"commands", std::move(commands)},
              {"events", std::move(events)},
              {"policy", interface::content_security_policy(context.policy, {})},
              {"app_info", Json::parse(capabilities::app_info_json(capabilities::kAppInfo))}};
}

// Expects the shape program_catalogue gives: a missing member makes at() throw.
std::string catalogue_text(const Json& catalogue) {
  std::string text = "{\n  \"commands\": {\n";
  // Counts down to place the commas: with three commands it reads 2, 1 and 0 after each line, so
  // the last gets none. With no commands the loop never runs and the count is not lowered below
  // zero.
  std::size_t left = catalogue.at("commands").size();
  for (const auto& [name, keys] : catalogue.at("commands").items())
    text += fmt::format("    {}: {}{}\n", Json(name).dump(), list_text(keys), --left > 0 ? "," : "");
  text += "  },\n  \"events\": [\n";
  left = catalogue.at("events").size();
  for (const Json& name : catalogue.at("events"))
    text += fmt::format("    {}{}\n", name.dump(), --left > 0 ? "," : "");
  // The doubled brace is fmt's way of writing a single one; the opening text above is no format
  // string and needs no doubling.
  text += fmt::format("  ],\n  \"policy\": {},\n  \"app_info\": {}\n}}\n", catalogue.at("policy").dump(),
                      catalogue.at("app_info").dump());
  return text;
}

std::vector<std::string> catalogue_differences(const Json& program, const std::string& file_text) {
  // With exceptions off, broken JSON comes back as a discarded value, which the next test turns
  // into a sentence.
  const Json file = Json::parse(file_text, nullptr, false);
  if (file.is_discarded() || !file.is_object())
    return {"the file is not a JSON object"};
  std::vector<std::string> out;
  for (const char* key : {"commands", "events", "policy", "app_info"})
    if (!file.contains(key))
      out.push_back(fmt::format("the file has no \"{}\"", key));
  // All absent members are named together, and the return keeps the at() calls below from throwing
  // on them.
  if (!out.empty())
    return out;
  const Json& ours = program.at("commands");
  const Json& theirs = file.at("commands");
  if (!theirs.is_object())
    return {"the file's \"commands\" is not an object"};
  // Checked in both directions, since a command may be missing on either side.
  missing_members(ours, theirs, "command", "served by the program, missing from the file", out);
  missing_members(theirs, ours, "command", "in the file, not served by the program", out);
  // Commands absent from the file were reported above, so only shared names are compared. The keys
  // are compared in order: ["a", "b"] against ["b", "a"] is a difference. The file's side is
  // dumped as it stands, since it may be no list at all.
  for (const auto& [name, keys] : ours.items())
    if (theirs.contains(name) && theirs.at(name) != keys)
      out.push_back(fmt::format("command {}: the program reads {}, the file says {}", name, list_text(keys),
                                theirs.at(name).dump()));
  // Events of the wrong kind are noted without returning, so the policy and app_info are still
  // compared.
  if (!file.at("events").is_array())
    out.emplace_back("the file's \"events\" is not a list");
  else
    compare_events(program.at("events"), file.at("events"), out);
  if (file.at("policy") != program.at("policy"))
    out.push_back(fmt::format("policy: the program serves {}, the file says {}", program.at("policy").dump(),
                              file.at("policy").dump()));
  if (file.at("app_info") != program.at("app_info"))
    out.push_back(fmt::format("app_info: the program publishes {}, the file says {}", program.at("app_info").dump(),
                              file.at("app_info").dump()));
  // Reached with no differences, this catches what the comparisons above let through: spacing, the
  // order of events, repeated events and extra top-level members. It makes agreement mean the
  // exact text of catalogue_text.
  if (out.empty() && file_text != catalogue_text(program))
    out.emplace_back("the file agrees with the program but is not laid out as the tool writes it");
  return out;
}

// The order of the calls sets the order of the declarations. A record reached first as a member of
// another is declared at that point, and its own later call adds nothing, so moving a line can
// change the written file.
std::string record_types_text() {
  RecordTypes types;
  (void)types.type<records::Bookmark>();
  (void)types.type<records::Collection>();
  (void)types.type<records::TagCount>();
  (void)types.type<records::DomainCount>();
  (void)types.type<records::Page>();
  (void)types.type<records::Counts>();
  (void)types.type<library_state::LibraryStatus>();
  (void)types.type<records::ChangeEvent>();
  (void)types.type<library::BookmarkChange>();
  (void)types.type<commands::AddBookmarkResult>();
  // For an enumeration, type() only returns the union of its words and declares nothing, so
  // declare is what gives it an exported name. Records that hold such a value still spell the
  // words out.
  types.declare<feeds::FeedDestination>("FeedDestination");
  (void)types.type<feeds::FeedHealth>();
  (void)types.type<feeds::FeedSummary>();
  (void)types.type<feeds::DiscoveredFeed>();
  (void)types.type<feeds::FeedPreview>();
  (void)types.type<feeds::FeedItem>();
  (void)types.type<feeds::FeedItemPage>();
  (void)types.type<feeds::FeedArticle>();
  (void)types.type<feeds::SavedFeedItem>();
  (void)types.type<feeds::OpmlImportReport>();
  (void)types.type<records::BackupEntry>();
  (void)types.type<records::DataSummary>();
  // Named by hand for the same reason as FeedDestination; a form that is no enumeration would go
  // through type() as usual.
  types.declare<records::BucketProblem>("BucketProblem");
  (void)types.type<records::DestinationView>();
  (void)types.type<library_state::LibraryProblem>();
  (void)types.type<transfer::RestorePreview>();
  (void)types.type<transfer::RestoreSummary>();
  (void)types.type<transfer::RestoreProblem>();
  (void)types.type<web::LinkCheckReport>();
  (void)types.type<web::LinkCheckProgress>();
  (void)types.type<records::BundleListResult>();
  (void)types.type<records::ListPreviewOutcome>();
  (void)types.type<records::ImportListReport>();
  (void)types.type<records::ListDownloadOutcome>();
  (void)types.type<records::ListDownloadProgress>();
  (void)types.type<records::ListFileOutcome>();
  (void)types.type<web::PreviewRefreshProgress>();
  (void)types.type<web::PreviewCounts>();
  (void)types.type<records::ReaderPageOutcome>();
  (void)types.type<records::OfflineCopyView>();
  (void)types.type<records::OfflineStats>();
  (void)types.type<records::CaptureStatus>();
  (void)types.type<records::McpStatus>();
  (void)types.type<account::AccountView>();
  (void)types.type<account::DeletionStatus>();
  (void)types.type<account::DeletionInfo>();
  // This heading is part of the compared text, so changing its words makes an already written file
  // count as out of date.
  return "// Written by tools/page_catalogue from the program's record forms: the records the page reads\n"
         "// as the program writes them. Not to be edited; written anew as CONTRIBUTING.md says.\n\n" +
         types.text();
}

} // namespace tessalytack::catalogue
