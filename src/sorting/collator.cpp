#include "sorting/collator.hpp"

#include "base/diag.hpp"

#include <unicode/ucol.h>
#include <unicode/uloc.h>
#include <unicode/ustring.h>

#include <cstdlib>
#include <string>

namespace tessalytack::sorting {

namespace {

// The ICU locale id of a BCP 47 tag, or "en" when the tag is empty or not wholly a tag.
std::string locale_id_for_tag(std::string_view tag) {
  const std::string text(tag);
  if (text.empty() || text.find('\0') != std::string::npos)
    return "en";
  char id[ULOC_FULLNAME_CAPACITY + ULOC_KEYWORD_AND_VALUES_CAPACITY];
  std::int32_t parsed = 0;
  UErrorCode status = U_ZERO_ERROR;
  const std::int32_t length = uloc_forLanguageTag(text.c_str(), id, sizeof id, &parsed, &status);
  // ICU reads the longest well-formed prefix; a tag with anything left over does not parse.
  if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING || length <= 0 ||
      static_cast<std::size_t>(parsed) != text.size())
    return "en";
  return std::string(id, static_cast<std::size_t>(length));
}

UCollator* open_collator(const char* locale_id, bool numeric) {
  UErrorCode status = U_ZERO_ERROR;
  UCollator* collator = ucol_open(locale_id, &status);
  if (U_FAILURE(status))
    return nullptr;
  ucol_setStrength(collator, UCOL_SECONDARY);
  if (numeric)
    ucol_setAttribute(collator, UCOL_NUMERIC_COLLATION, UCOL_ON, &status);
  if (U_FAILURE(status)) {
    ucol_close(collator);
    return nullptr;
  }
  return collator;
}

} // namespace

void Collator::Closer::operator()(UCollator* collator) const { ucol_close(collator); }

Collator::Collator(UCollator* collator) : collator_(collator) {}

std::expected<void, SortKeyError> Collator::sort_key(std::string_view text, SortKey& key) {
  utf16_.resize(text.size() + 1);
  std::int32_t utf16_length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8(reinterpret_cast<UChar*>(utf16_.data()), static_cast<std::int32_t>(utf16_.size()), &utf16_length,
                text.data(), static_cast<std::int32_t>(text.size()), &status);
  if (U_FAILURE(status))
    return std::unexpected(SortKeyError::invalid_utf8);
  const auto* chars = reinterpret_cast<const UChar*>(utf16_.data());
  key.resize(std::max<std::size_t>(2 * text.size(), 16));
  std::int32_t needed =
      ucol_getSortKey(collator_.get(), chars, utf16_length, key.data(), static_cast<std::int32_t>(key.size()));
  if (static_cast<std::size_t>(needed) > key.size()) {
    key.resize(static_cast<std::size_t>(needed));
    needed = ucol_getSortKey(collator_.get(), chars, utf16_length, key.data(), static_cast<std::int32_t>(key.size()));
  }
  // The length counts ICU's closing zero byte, which every key has and which adds nothing to the order.
  key.resize(needed > 0 ? static_cast<std::size_t>(needed - 1) : 0);
  return {};
}

std::expected<SortKey, SortKeyError> Collator::sort_key(std::string_view text) {
  SortKey key;
  if (auto done = sort_key(text, key); !done)
    return std::unexpected(done.error());
  return key;
}

std::string_view Collator::rules_locale() const {
  UErrorCode status = U_ZERO_ERROR;
  const char* locale = ucol_getLocaleByType(collator_.get(), ULOC_VALID_LOCALE, &status);
  return U_SUCCESS(status) && locale != nullptr ? std::string_view(locale) : std::string_view("root");
}

Collator collator_for_language(std::string_view tag) {
  const std::string locale_id = locale_id_for_tag(tag);
  if (UCollator* collator = open_collator(locale_id.c_str(), true))
    return Collator(collator);
  // Such as an extension key with a value ICU refuses ("en-u-kf-bogus").
  if (UCollator* collator = open_collator("", false))
    return Collator(collator);
  diag("the root collation is compiled in");
  std::abort();
}

} // namespace tessalytack::sorting
