// The collator behind the stored sort keys: Unicode collation with the CLDR tailoring of one
// language, secondary strength (accents count, letter case does not) and numeric ordering (a run
// of digits sorts by its value). Its sort keys compare byte by byte in the collator's order.
// One thread at a time: each registered key function owns its own collator.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>
#include <vector>

struct UCollator;

namespace tessalytack::sorting {

enum class SortKeyError { invalid_utf8 };

using SortKey = std::vector<std::uint8_t>;

class Collator {
public:
  // The collator's sort key of UTF-8 text, replacing key's contents (its buffer is reused).
  [[nodiscard]] std::expected<void, SortKeyError> sort_key(std::string_view text, SortKey& key);
  [[nodiscard]] std::expected<SortKey, SortKeyError> sort_key(std::string_view text);

  // The locale whose rules the collator uses, as ICU names it ("root" when none of its own).
  [[nodiscard]] std::string_view rules_locale() const;

private:
  struct Closer {
    void operator()(UCollator* collator) const;
  };
  explicit Collator(UCollator* collator);
  friend Collator collator_for_language(std::string_view tag);

  std::unique_ptr<UCollator, Closer> collator_;
  std::vector<char16_t> utf16_;
};

// Never fails: a tag that does not parse as BCP 47 sorts as "en"; a language without rules of its
// own, or one for which no collator can be made, gets the root collation. Extension keys in the
// tag (such as a case-first key) are honoured; numeric ordering is always on.
[[nodiscard]] Collator collator_for_language(std::string_view tag);

} // namespace tessalytack::sorting
