// JSON forms of records: each record declares its keys once and gets its writer and reader.
// Any thread; forms are constants.
//
// A record is a plain struct. Next to it, in its own namespace, one `json_form` function
// says how it looks in JSON; the mechanism finds it by argument-dependent lookup:
//
//   struct PageCursor { std::string at; std::int64_t id = 0; std::optional<std::string> key; };
//   constexpr auto json_form(std::type_identity<PageCursor>) {
//     return record<PageCursor>("PageCursor", field("at", &PageCursor::at), field("id", &PageCursor::id),
//                               field("key", &PageCursor::key, Rule::left_out | Rule::defaulted));
//   }
//
// Three kinds of form:
// - record<R>(name, fields...): an object with the keys in declared order. Writing: every key,
//   an absent std::optional as null, or left out with Rule::left_out. Reading: keys in any order,
//   unknown keys skipped (or refused with .refusing_unknown_keys()), a repeated key counts once
//   with its last value (refused with .refusing_repeated_keys(), or for the whole read with
//   RepeatedKeys::refused, which is how texts from our own storage are read), null or a missing
//   key gives an absent std::optional, any other missing key fails unless it has Rule::defaulted
//   (the member keeps its default). The record may also come as an array of its values in
//   declared order; trailing elements may be left off only for defaulted keys.
// - enumeration<E>(words...): the enum's values 0…n-1 written as their words; read from the word
//   or from an object whose only key is the word, with the value null.
// - tagged<T>(name, tag key, words...): T derives from std::variant of records (or empty structs);
//   written as one object with the word under the tag key first, then the alternative's keys.
//
// Every form also writes straight to JSON text (append_json), byte for byte as the value it
// writes would be written by compact_json, without building that value: a list of ten thousand
// bookmarks costs one text instead of some thirty allocations a bookmark.
//
// Other value types: bool, integers (range-checked, never through double), double (not finite
// is written as null), std::string, std::vector, std::optional, and any type with its own
// Codec specialisation. Reading stops at the first failure, whose text is the reader's own
// (read_error.hpp).
#pragma once

#include "base/try.hpp"
#include "records/json_text.hpp"
#include "records/read_error.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tessalytack::records {

// The written form: an object keeps its keys in the order they were added.
using Json = nlohmann::ordered_json;

template <class T> using ReadResult = std::expected<T, ReadError>;

enum class RepeatedKeys {
  as_record_says, // a repeated key counts once with its last value unless its record refuses it
  refused,        // every record in the value refuses a repeated key
};

struct ReadContext {
  bool refuse_repeated_keys = false;
};

// Reads and writes one type. Specialise it for a type whose JSON form is none of the three kinds.
// A specialisation may also have `static void write_text(std::string&, const T&)`; without one,
// its text is written from its value.
template <class T> struct Codec;

// The one compact writer of the program's JSON: no white space, bytes that are not UTF-8 replaced
// rather than failing the write. Socket answers and the budget of tool answers both measure by it.
template <class J> [[nodiscard]] std::string compact_json(const J& value) {
  return value.dump(-1, ' ', false, J::error_handler_t::replace);
}

template <class T> void append_json(std::string& out, const T& value) {
  if constexpr (requires { Codec<T>::write_text(out, value); })
    Codec<T>::write_text(out, value);
  else
    out += compact_json(Codec<T>::write(value));
}

// Whether a key or word is written as it is inside its quotes: printable ASCII without a quote or
// a backslash. Every form's keys and words are, which its maker checks at compile time.
constexpr bool is_plain_word(std::string_view word) {
  for (const char c : word)
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\')
      return false;
  return true;
}

// Whether all of `words` are plain, as a form's maker requires of its keys and words.
template <class Words> constexpr bool are_plain_words(const Words& words) {
  for (const std::string_view word : words)
    if (!is_plain_word(word))
      return false;
  return true;
}

// A plain key or word in its quotes, followed by `after`.
inline void append_json_word(std::string& out, std::string_view word, std::string_view after = {}) {
  out += '"';
  out += word;
  out += '"';
  out += after;
}

// What was found, in the words of the reader's messages.
template <class J> std::string describe(const J& value) {
  using value_t = typename J::value_t;
  switch (value.type()) {
  case value_t::boolean:
    return found::boolean(*value.template get_ptr<const typename J::boolean_t*>());
  case value_t::number_integer:
    return found::integer(static_cast<std::int64_t>(*value.template get_ptr<const typename J::number_integer_t*>()));
  case value_t::number_unsigned:
    return found::integer(static_cast<std::uint64_t>(*value.template get_ptr<const typename J::number_unsigned_t*>()));
  case value_t::number_float:
    return found::floating(*value.template get_ptr<const typename J::number_float_t*>());
  case value_t::string:
    return found::string(*value.template get_ptr<const typename J::string_t*>());
  case value_t::array:
    return found::sequence();
  case value_t::object:
    return found::map();
  case value_t::binary:
    return found::bytes();
  case value_t::null:
  case value_t::discarded:
    break;
  }
  return found::null();
}

// The position of `word` among the words of an enumeration or tagged record.
template <std::size_t N>
ReadResult<std::size_t> word_index(std::string_view word, const std::array<std::string_view, N>& words) {
  for (std::size_t i = 0; i < N; ++i)
    if (words[i] == word)
      return i;
  return std::unexpected(unknown_variant(word, words));
}

// The same for a JSON value, which must be a text.
template <class J, std::size_t N>
requires(!std::convertible_to<J, std::string_view>)
    ReadResult<std::size_t> word_index(const J& value, const std::array<std::string_view, N>& words) {
  const auto* word = value.template get_ptr<const typename J::string_t*>();
  if (word == nullptr)
    return std::unexpected(invalid_type(describe(value), "variant identifier"));
  return word_index(std::string_view(*word), words);
}

// Calls f(std::integral_constant<std::size_t, I>) for the one I below N that equals `index`:
// the step from a position found at run time to the member or alternative it names.
template <std::size_t N, class F> void with_index(std::size_t index, F&& f) {
  const auto call = [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((index == I && (f(std::integral_constant<std::size_t, I>{}), true)) || ...);
  };
  call(std::make_index_sequence<N>{});
}

// ---- Plain values ----

template <> struct Codec<bool> {
  static Json write(bool value) { return value; }
  static void write_text(std::string& out, bool value) { out += value ? "true" : "false"; }
  template <class J> static ReadResult<bool> read(const J& value, const ReadContext&) {
    if (const auto* flag = value.template get_ptr<const typename J::boolean_t*>())
      return *flag;
    return std::unexpected(invalid_type(describe(value), "a boolean"));
  }
};

template <class I>
requires(std::integral<I> && !std::same_as<I, bool>) struct Codec<I> {
  static constexpr std::string_view wanted() {
    constexpr bool is_signed = std::is_signed_v<I>;
    switch (sizeof(I)) {
    case 1:
      return is_signed ? "i8" : "u8";
    case 2:
      return is_signed ? "i16" : "u16";
    case 4:
      return is_signed ? "i32" : "u32";
    default:
      return is_signed ? "i64" : "u64";
    }
  }

  static Json write(I value) { return value; }
  static void write_text(std::string& out, I value) {
    std::array<char, 24> digits{};
    const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), value);
    out.append(digits.data(), static_cast<std::size_t>(written.ptr - digits.data()));
  }

  template <class J> static ReadResult<I> read(const J& value, const ReadContext&) {
    // Unsigned first: for a non-negative number the signed pointer also answers, with the
    // bits reinterpreted.
    if (const auto* number = value.template get_ptr<const typename J::number_unsigned_t*>()) {
      if (std::cmp_less_equal(*number, std::numeric_limits<I>::max()))
        return static_cast<I>(*number);
      return std::unexpected(invalid_value(found::integer(static_cast<std::uint64_t>(*number)), wanted()));
    }
    if (const auto* number = value.template get_ptr<const typename J::number_integer_t*>()) {
      if (std::in_range<I>(*number))
        return static_cast<I>(*number);
      return std::unexpected(invalid_value(found::integer(static_cast<std::int64_t>(*number)), wanted()));
    }
    return std::unexpected(invalid_type(describe(value), wanted()));
  }
};

template <> struct Codec<double> {
  static Json write(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }
  static void write_text(std::string& out, double value) {
    if (!std::isfinite(value)) {
      out += "null";
      return;
    }
    // The writer's own shortest form, so that a number reads back as the same double.
    std::array<char, 64> digits{};
    const char* end = nlohmann::detail::to_chars(digits.data(), digits.data() + digits.size(), value);
    out.append(digits.data(), static_cast<std::size_t>(end - digits.data()));
  }
  template <class J> static ReadResult<double> read(const J& value, const ReadContext&) {
    if (value.is_number())
      return value.template get<double>();
    return std::unexpected(invalid_type(describe(value), "f64"));
  }
};

template <> struct Codec<std::string> {
  static Json write(const std::string& value) { return value; }
  static void write_text(std::string& out, const std::string& value) {
    out += '"';
    append_json_string_content(out, value);
    out += '"';
  }
  template <class J> static ReadResult<std::string> read(const J& value, const ReadContext&) {
    if (const auto* text = value.template get_ptr<const typename J::string_t*>())
      return std::string(*text);
    return std::unexpected(invalid_type(describe(value), "a string"));
  }
};

template <class T> struct Codec<std::vector<T>> {
  static Json write(const std::vector<T>& items) {
    Json out = Json::array();
    out.get_ref<Json::array_t&>().reserve(items.size());
    for (const T& item : items)
      out.push_back(Codec<T>::write(item));
    return out;
  }
  static void write_text(std::string& out, const std::vector<T>& items) {
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 0)
        out += ',';
      append_json(out, items[i]);
    }
    out += ']';
  }
  template <class J> static ReadResult<std::vector<T>> read(const J& value, const ReadContext& context) {
    if (!value.is_array())
      return std::unexpected(invalid_type(describe(value), "a sequence"));
    std::vector<T> items;
    items.reserve(value.size());
    for (const auto& element : value)
      items.push_back(TRY(Codec<T>::read(element, context)));
    return items;
  }
};

template <class T> struct Codec<std::optional<T>> {
  static Json write(const std::optional<T>& value) { return value ? Codec<T>::write(*value) : Json(nullptr); }
  static void write_text(std::string& out, const std::optional<T>& value) {
    if (value)
      append_json(out, *value);
    else
      out += "null";
  }
  template <class J> static ReadResult<std::optional<T>> read(const J& value, const ReadContext& context) {
    if (value.is_null())
      return std::optional<T>();
    return std::optional<T>(TRY(Codec<T>::read(value, context)));
  }
};

// ---- Records ----

enum class Rule : unsigned {
  none = 0,
  left_out = 1,           // writing: an absent optional leaves the key out instead of writing null
  defaulted = 2,          // reading: a missing key or array element keeps the member's default
  left_out_when_zero = 4, // writing: a number that is exactly 0 leaves the key out
};

constexpr Rule operator|(Rule a, Rule b) {
  return static_cast<Rule>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}

template <class T> inline constexpr bool is_optional = false;
template <class T> inline constexpr bool is_optional<std::optional<T>> = true;

template <class Record, class Member> struct Field {
  using member_type = Member;
  std::string_view key;
  Member Record::*member;
  Rule rules = Rule::none;

  constexpr bool has(Rule rule) const { return (static_cast<unsigned>(rules) & static_cast<unsigned>(rule)) != 0; }
};

template <class Record, class Member>
constexpr Field<Record, Member> field(std::string_view key, Member Record::*member, Rule rules = Rule::none) {
  return {key, member, rules};
}

template <class Record, class... Fields> struct RecordForm {
  static constexpr std::size_t size = sizeof...(Fields);

  std::string_view name;
  std::tuple<Fields...> fields;
  bool refuses_unknown_keys = false;
  bool refuses_repeated_keys = false;

  constexpr RecordForm refusing_unknown_keys() const {
    RecordForm form = *this;
    form.refuses_unknown_keys = true;
    return form;
  }
  constexpr RecordForm refusing_repeated_keys() const {
    RecordForm form = *this;
    form.refuses_repeated_keys = true;
    return form;
  }

  constexpr std::array<std::string_view, size> keys() const {
    return std::apply([](const auto&... each) { return std::array<std::string_view, size>{each.key...}; }, fields);
  }

  Json write(const Record& value) const {
    Json out = Json::object();
    // Room for every key at once: the object is a list whose keys are constant, so each time it
    // grew it would copy every key written so far.
    out.template get_ref<Json::object_t&>().reserve(size);
    write_members(value, out);
    return out;
  }

  // Appends the record's keys to an object that may already hold others (a tag).
  void write_members(const Record& value, Json& out) const {
    std::apply([&](const auto&... each) { (write_member(each, value, out), ...); }, fields);
  }

  void write_text(std::string& out, const Record& value) const {
    out += '{';
    bool first = true;
    write_members_text(value, out, first);
    out += '}';
  }

  // The same keys as text, each after a comma unless it is the object's first.
  void write_members_text(const Record& value, std::string& out, bool& first) const {
    std::apply([&](const auto&... each) { (write_member_text(each, value, out, first), ...); }, fields);
  }

  template <class J> ReadResult<Record> read(const J& value, const ReadContext& context) const {
    if (value.is_object())
      return read_members(value, context, std::nullopt);
    if (value.is_array())
      return read_elements(value, context);
    return std::unexpected(invalid_type(describe(value), fmt::format("struct {}", name)));
  }

  // Reads the record from an object's keys, passing over `skipped` (the tag of a tagged record).
  template <class J> ReadResult<Record> read_members(const J& object, const ReadContext& context,
                                                     std::optional<std::string_view> skipped) const {
    constexpr std::size_t none = static_cast<std::size_t>(-1);
    const auto all_keys = keys();
    const bool refuse_repeats = context.refuse_repeated_keys || refuses_repeated_keys;
    // Where repeats are allowed only the last occurrence of a key is read, as if the earlier
    // ones were never there (a parsed document keeps just the last value).
    std::array<std::size_t, size> last;
    last.fill(none);
    if (!refuse_repeats) {
      std::size_t position = 0;
      for (auto it = object.begin(); it != object.end(); ++it, ++position)
        if (const std::size_t index = index_of(all_keys, it.key()); index != none)
          last[index] = position;
    }
    Record out{};
    std::array<bool, size> seen{};
    std::size_t position = 0;
    for (auto it = object.begin(); it != object.end(); ++it, ++position) {
      const auto& key = it.key();
      if (skipped && key == *skipped)
        continue;
      const std::size_t index = index_of(all_keys, key);
      if (index == none) {
        if (refuses_unknown_keys)
          return std::unexpected(unknown_field(key, all_keys));
        continue;
      }
      if (refuse_repeats && seen[index])
        return std::unexpected(duplicate_field(key));
      if (!refuse_repeats && last[index] != position)
        continue;
      seen[index] = true;
      TRY(read_member(index, it.value(), context, out));
    }
    const auto required = required_keys();
    for (std::size_t index = 0; index < size; ++index)
      if (!seen[index] && required[index])
        return std::unexpected(missing_field(all_keys[index]));
    return out;
  }

private:
  constexpr std::array<bool, size> required_keys() const {
    return std::apply(
        [](const auto&... each) {
          return std::array<bool, size>{
              (!is_optional<typename std::decay_t<decltype(each)>::member_type> && !each.has(Rule::defaulted))...};
        },
        fields);
  }

  static constexpr std::size_t index_of(const std::array<std::string_view, size>& all, std::string_view key) {
    for (std::size_t i = 0; i < size; ++i)
      if (all[i] == key)
        return i;
    return static_cast<std::size_t>(-1);
  }

  template <class F> static bool written(const F& each, const Record& value) {
    const auto& member = value.*(each.member);
    if constexpr (is_optional<typename F::member_type>)
      if (!member && each.has(Rule::left_out))
        return false;
    if constexpr (std::is_arithmetic_v<typename F::member_type>)
      if (each.has(Rule::left_out_when_zero) && member == typename F::member_type{})
        return false;
    return true;
  }

  template <class F> static void write_member(const F& each, const Record& value, Json& out) {
    if (written(each, value))
      out.template get_ref<Json::object_t&>().emplace_back(std::string(each.key),
                                                           Codec<typename F::member_type>::write(value.*(each.member)));
  }

  template <class F> static void write_member_text(const F& each, const Record& value, std::string& out, bool& first) {
    if (!written(each, value))
      return;
    if (!first)
      out += ',';
    first = false;
    append_json_word(out, each.key, ":");
    append_json(out, value.*(each.member));
  }

  template <class J>
  ReadResult<void> read_member(std::size_t index, const J& value, const ReadContext& context, Record& out) const {
    ReadResult<void> result;
    with_index<size>(index,
                     [&](auto i) { result = read_into(std::get<decltype(i)::value>(fields), value, context, out); });
    return result;
  }

  template <class F, class J>
  static ReadResult<void> read_into(const F& each, const J& value, const ReadContext& context, Record& out) {
    out.*(each.member) = TRY(Codec<typename F::member_type>::read(value, context));
    return {};
  }

  template <class J> ReadResult<Record> read_elements(const J& array, const ReadContext& context) const {
    const std::size_t given = array.size();
    const auto defaulted =
        std::apply([](const auto&... each) { return std::array<bool, size>{each.has(Rule::defaulted)...}; }, fields);
    Record out{};
    for (std::size_t index = 0; index < size; ++index) {
      if (index < given)
        TRY(read_member(index, array[index], context, out));
      else if (!defaulted[index])
        return std::unexpected(invalid_length(given, fmt::format("struct {} with {} elements", name, size)));
    }
    if (given > size)
      return std::unexpected(invalid_length(given, "fewer elements in array"));
    return out;
  }
};

// Refuses two fields under one key while the form is being made, at compile time.
template <std::size_t N> constexpr bool keys_are_distinct(const std::array<std::string_view, N>& keys) {
  for (std::size_t i = 0; i < N; ++i)
    for (std::size_t j = i + 1; j < N; ++j)
      if (keys[i] == keys[j])
        return false;
  return true;
}

template <class Record, class... Fields>
constexpr RecordForm<Record, Fields...> record(std::string_view name, Fields... fields) {
  RecordForm<Record, Fields...> form{name, {fields...}};
  if (!keys_are_distinct(form.keys()))
    throw "two fields of a record share one key";
  if (!are_plain_words(form.keys()))
    throw "a key must be printable ASCII without a quote or a backslash";
  return form;
}

// ---- Enumerations ----

template <class Enum, std::size_t N> struct EnumForm {
  std::array<std::string_view, N> words;

  Json write(Enum value) const {
    const auto index = static_cast<std::size_t>(value);
    return index < N ? Json(std::string(words[index])) : Json(nullptr);
  }
  void write_text(std::string& out, Enum value) const {
    const auto index = static_cast<std::size_t>(value);
    if (index >= N) {
      out += "null";
      return;
    }
    append_json_word(out, words[index]);
  }

  template <class J> ReadResult<Enum> read(const J& value, const ReadContext&) const {
    if (value.is_string())
      return static_cast<Enum>(TRY(word_index(value, words)));
    if (!value.is_object())
      return std::unexpected(invalid_type(describe(value), "string or map"));
    if (value.size() != 1)
      return std::unexpected(invalid_value(found::map(), "map with a single key"));
    const auto only = value.begin();
    const std::size_t index = TRY(word_index(std::string_view(only.key()), words));
    if (!only.value().is_null())
      return std::unexpected(invalid_type(describe(only.value()), "unit"));
    return static_cast<Enum>(index);
  }
};

template <class Enum, class... Words>
requires std::is_enum_v<Enum>
constexpr EnumForm<Enum, sizeof...(Words)> enumeration(Words... words) {
  EnumForm<Enum, sizeof...(Words)> form{{std::string_view(words)...}};
  if (!keys_are_distinct(form.words))
    throw "two values of an enumeration share one word";
  if (!are_plain_words(form.words))
    throw "a word must be printable ASCII without a quote or a backslash";
  return form;
}

// ---- Forms found by lookup ----

template <class T>
concept HasForm = requires {
  json_form(std::type_identity<T>{});
};

template <class T> inline constexpr auto form_of = json_form(std::type_identity<T>{});

template <class T>
requires HasForm<T>
struct Codec<T> {
  static Json write(const T& value) { return form_of<T>.write(value); }
  static void write_text(std::string& out, const T& value) { form_of<T>.write_text(out, value); }
  template <class J> static ReadResult<T> read(const J& value, const ReadContext& context) {
    return form_of<T>.read(value, context);
  }
};

// ---- Tagged records ----

template <class... Alternatives> std::variant<Alternatives...> variant_base(const std::variant<Alternatives...>&);

template <class Tagged, std::size_t N> struct TaggedForm {
  using Variant = decltype(variant_base(std::declval<const Tagged&>()));
  static_assert(std::variant_size_v<Variant> == N, "one word for each alternative");

  std::string_view name;
  std::string_view tag;
  std::array<std::string_view, N> words;

  Json write(const Tagged& value) const {
    const Variant& alternatives = value;
    Json out = Json::object();
    out[std::string(tag)] = std::string(words[alternatives.index()]);
    std::visit(
        [&]<class A>(const A& alternative) {
          if constexpr (HasForm<A>)
            form_of<A>.write_members(alternative, out);
        },
        alternatives);
    return out;
  }

  void write_text(std::string& out, const Tagged& value) const {
    const Variant& alternatives = value;
    out += '{';
    append_json_word(out, tag, ":");
    append_json_word(out, words[alternatives.index()]);
    std::visit(
        [&]<class A>(const A& alternative) {
          bool first = false;
          if constexpr (HasForm<A>)
            form_of<A>.write_members_text(alternative, out, first);
        },
        alternatives);
    out += '}';
  }

  template <class J> ReadResult<Tagged> read(const J& value, const ReadContext& context) const {
    if (!value.is_object())
      return std::unexpected(invalid_type(describe(value), fmt::format("internally tagged enum {}", name)));
    const J* word = nullptr;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it.key() != tag)
        continue;
      if (word != nullptr && context.refuse_repeated_keys) {
        TRY(word_index(*word, words));
        return std::unexpected(duplicate_field(tag));
      }
      word = &it.value();
    }
    if (word == nullptr)
      return std::unexpected(missing_field(tag));
    const std::size_t index = TRY(word_index(*word, words));
    ReadResult<Tagged> result = std::unexpected(missing_field(tag));
    with_index<N>(index, [&](auto i) { result = read_alternative<decltype(i)::value>(value, context); });
    return result;
  }

private:
  template <std::size_t I, class J>
  ReadResult<Tagged> read_alternative(const J& value, const ReadContext& context) const {
    using A = std::variant_alternative_t<I, Variant>;
    if constexpr (HasForm<A>) {
      return Tagged(std::in_place_index<I>, TRY(form_of<A>.read_members(value, context, tag)));
    } else {
      // A kind without keys of its own passes over everything beside its tag.
      static_assert(std::is_empty_v<A>, "an alternative with members needs a record form");
      return Tagged(std::in_place_index<I>, A{});
    }
  }
};

template <class Tagged, class... Words>
constexpr TaggedForm<Tagged, sizeof...(Words)> tagged(std::string_view name, std::string_view tag, Words... words) {
  TaggedForm<Tagged, sizeof...(Words)> form{name, tag, {std::string_view(words)...}};
  if (!keys_are_distinct(form.words))
    throw "two kinds of a tagged record share one word";
  if (!are_plain_words(form.words))
    throw "a word must be printable ASCII without a quote or a backslash";
  if (!is_plain_word(tag))
    throw "a key must be printable ASCII without a quote or a backslash";
  return form;
}

// ---- Entry points ----

template <class T> [[nodiscard]] Json to_json(const T& value) { return Codec<T>::write(value); }

template <class T> [[nodiscard]] std::string to_json_text(const T& value) {
  std::string out;
  append_json(out, value);
  return out;
}

// Reads from a parsed value: nlohmann::json, nlohmann::ordered_json or a Document's root.
template <class T, class J>
[[nodiscard]] ReadResult<T> read_json(const J& value, RepeatedKeys repeats = RepeatedKeys::as_record_says) {
  return Codec<T>::read(value, ReadContext{repeats == RepeatedKeys::refused});
}

} // namespace tessalytack::records
