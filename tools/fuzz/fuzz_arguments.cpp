// The JSON reader of command arguments: what it reads is written and reads back equal.
#include "fuzz_checks.hpp"
#include "records/json_document.hpp"

using namespace tessalytack;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text_of(data, size);
  const auto value = records::parse_json(input);
  if (!value)
    return 0;
  const std::string written = value->dump(-1, ' ', false, records::Json::error_handler_t::replace);
  fuzz::check_utf8(written, "written arguments");
  const auto again = records::parse_json(written);
  fuzz::check(again.has_value(), "written arguments do not read back");
  // Bytes that are not UTF-8 are written replaced, so only a text without them must come back equal.
  if (written == value->dump(-1, ' ', false, records::Json::error_handler_t::ignore))
    fuzz::check(*again == *value, "written arguments read back different");
  (void)records::Document::parse(input);
  return 0;
}
