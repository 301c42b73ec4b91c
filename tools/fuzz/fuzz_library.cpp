// JSON library files, as an import reads them and as a restore checks them: the two writers of
// the file agree byte for byte, what is read writes back to itself, and the restore's normalised
// reading is UTF-8 throughout and normalised already when read again.
#include "fuzz_checks.hpp"
#include "records/json_form.hpp"
#include "records/library_file.hpp"
#include "transfer/library_export.hpp"
#include "transfer/restore_check.hpp"

using namespace tessalytack;

namespace {

// The record's JSON with every text UTF-8, or none when one is not.
std::optional<std::string> strict_dump(const records::JsonLibrary& file) {
  try {
    return records::to_json(file).dump(2, ' ', false, records::Json::error_handler_t::strict);
  } catch (const records::Json::type_error&) {
    return std::nullopt;
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  if (const auto file = transfer::read_library_file(text)) {
    const std::string written = transfer::library_file_text(*file);
    fuzz::check(written == records::to_json(*file).dump(2, ' ', false, records::Json::error_handler_t::replace),
                "the library file's writer differs from the record's form");
    if (strict_dump(*file)) {
      const auto again = transfer::read_library_file(written);
      fuzz::check(again.has_value(), "a written library file does not read");
      fuzz::check(*again == *file, "a written library file reads back different");
    }
  }
  if (const auto restored = transfer::parse_library_export(text)) {
    fuzz::check(strict_dump(*restored).has_value(), "a restore's reading holds a text that is not UTF-8");
    const auto again = transfer::parse_library_export(transfer::library_file_text(*restored));
    fuzz::check(again.has_value(), "a restore's written reading does not pass the check");
    fuzz::check(*again == *restored, "a restore's reading changes when read again");
  }
  return 0;
}
