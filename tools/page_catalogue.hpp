// What the page may rely on, as the program itself has it: the commands it serves with their
// argument keys, the names of its events, the content-security policy the page is served with
// and the capabilities record, written to ui/src/ipc/program.json, which the page's catalogue is
// checked against; and the TypeScript types of the records the page reads, written to
// ui/src/ipc/programRecords.ts. A test compares both files with the program on every run.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace tessalytack::catalogue {

using Json = nlohmann::ordered_json;

// {"commands": {name: [argument keys]}, "events": [names], "policy": text, "app_info": record},
// commands in the table's order, events in the event list's order.
[[nodiscard]] Json program_catalogue();

// The file's text: one line per command and per event, so that a change reads as one line.
[[nodiscard]] std::string catalogue_text(const Json& catalogue);

// What differs between the program's catalogue and a file's, one sentence each; a file that is
// not the catalogue's JSON shape says so. Empty when they agree.
[[nodiscard]] std::vector<std::string> catalogue_differences(const Json& program, const std::string& file_text);

// The TypeScript declarations of the records the page reads, as their JSON forms write them.
[[nodiscard]] std::string record_types_text();

} // namespace tessalytack::catalogue
