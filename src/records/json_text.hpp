// Writing a JSON string straight into a text, byte for byte as the records' writer (the compact
// form the window sends) would write it: for a text of many megabytes that goes into an answer
// without first becoming a value of its own. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace tessalytack::records {

// Appends `text` as the inside of a JSON string (without the quotes): the quote, the backslash
// and the C0 controls escaped, everything else as it is. Text that is not UTF-8 has its bad bytes
// replaced, as the writer replaces them.
void append_json_string_content(std::string& out, std::string_view text);

} // namespace tessalytack::records
