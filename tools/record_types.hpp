// The page's TypeScript types of the program's records, read off their JSON forms
// (records/json_form.hpp): a record becomes an interface with its keys in order, an enumeration
// the union of its words, a tagged record the union of its kinds, each with its tag first.
#pragma once

#include "feeds/feed_records.hpp"
#include "records/destination_records.hpp"
#include "records/json_form.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tessalytack::catalogue {

template <class T> inline constexpr bool kIsRecordForm = false;
template <class R, class... F> inline constexpr bool kIsRecordForm<records::RecordForm<R, F...>> = true;
template <class T> inline constexpr bool kIsEnumForm = false;
template <class E, std::size_t N> inline constexpr bool kIsEnumForm<records::EnumForm<E, N>> = true;
template <class T> inline constexpr bool kIsTaggedForm = false;
template <class T, std::size_t N> inline constexpr bool kIsTaggedForm<records::TaggedForm<T, N>> = true;

// The page's type of a value written by a hand-made codec rather than a form; a header that
// gives such a codec names its type here.
template <class T> inline constexpr const char* kCodecType = nullptr;
template <> inline constexpr const char* kCodecType<feeds::Float32> = "number";
template <> inline constexpr const char* kCodecType<records::Instant> = "string";

template <class T> inline constexpr bool kIsVector = false;
template <class T> inline constexpr bool kIsVector<std::vector<T>> = true;

class RecordTypes {
public:
  // Declares T under `name` when its form has no name of its own (an enumeration).
  template <class T> void declare(std::string_view name) {
    using Form = std::remove_cvref_t<decltype(records::form_of<T>)>;
    if constexpr (kIsEnumForm<Form>)
      add(std::string(name), "export type " + std::string(name) + " = " + words(records::form_of<T>.words) + ";");
    else
      (void)type<T>();
  }

  // The TypeScript type of a value of T, declaring the named records it reaches.
  template <class T> std::string type() {
    if constexpr (std::is_same_v<T, bool>)
      return "boolean";
    else if constexpr (std::is_arithmetic_v<T>)
      return "number";
    else if constexpr (std::is_same_v<T, std::string>)
      return "string";
    else if constexpr (std::is_same_v<T, records::Json> || std::is_same_v<T, nlohmann::json>)
      return "unknown";
    else if constexpr (kCodecType<T> != nullptr)
      return kCodecType<T>;
    else if constexpr (kIsVector<T>) {
      const std::string element = type<typename T::value_type>();
      return (element.find(' ') == std::string::npos ? element : "(" + element + ")") + "[]";
    } else if constexpr (records::is_optional<T>)
      return type<typename T::value_type>() + " | null";
    else {
      static_assert(records::HasForm<T>, "a record type needs a JSON form");
      return form_type<T>();
    }
  }

  // Every declaration, in the order they were first reached.
  [[nodiscard]] std::string text() const {
    std::string out;
    for (const auto& [name, declaration] : declarations_)
      out += declaration + "\n\n";
    return out;
  }

private:
  template <std::size_t N> static std::string words(const std::array<std::string_view, N>& words) {
    std::string out;
    for (std::string_view word : words)
      out += (out.empty() ? "" : " | ") + nlohmann::json(word).dump();
    return out;
  }

  void add(std::string name, std::string declaration) {
    if (names_.insert(name).second)
      declarations_.emplace_back(std::move(name), std::move(declaration));
  }

  // The members of a record form as `key: type;` lines.
  template <class Form> std::string members(const Form& form, std::string_view indent) {
    std::string out;
    std::apply([&](const auto&... field) { ((out += std::string(indent) + member(field) + ";\n"), ...); }, form.fields);
    return out;
  }

  template <class Field> std::string member(const Field& field) {
    using Member = typename Field::member_type;
    if constexpr (records::is_optional<Member>)
      if (field.has(records::Rule::left_out))
        return std::string(field.key) + "?: " + type<typename Member::value_type>();
    return std::string(field.key) + ": " + type<Member>();
  }

  template <class T> std::string form_type() {
    constexpr auto& form = records::form_of<T>;
    using Form = std::remove_cvref_t<decltype(form)>;
    if constexpr (kIsEnumForm<Form>)
      return words(form.words);
    else if constexpr (kIsRecordForm<Form>) {
      const std::string name(form.name);
      if (!names_.contains(name)) {
        names_.insert(name);
        const std::size_t at = declarations_.size();
        declarations_.emplace_back(name, "");
        declarations_[at].second = "export interface " + name + " {\n" + members(form, "  ") + "}";
      }
      return name;
    } else {
      static_assert(kIsTaggedForm<Form>);
      const std::string name(form.name);
      if (!names_.contains(name)) {
        names_.insert(name);
        const std::size_t at = declarations_.size();
        declarations_.emplace_back(name, "");
        declarations_[at].second = "export type " + name + " =" + kinds<T>(form);
      }
      return name;
    }
  }

  template <class T, class Form> std::string kinds(const Form& form) {
    using Variant = typename Form::Variant;
    std::string out;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((out += "\n  | " + kind<std::variant_alternative_t<I, Variant>>(form.tag, form.words[I])), ...);
    }
    (std::make_index_sequence<std::variant_size_v<Variant>>{});
    return out + ";";
  }

  template <class A> std::string kind(std::string_view tag, std::string_view word) {
    std::string out = "{ " + std::string(tag) + ": " + nlohmann::json(word).dump();
    if constexpr (records::HasForm<A>) {
      std::string inner = members(records::form_of<A>, "");
      for (std::size_t at = inner.find('\n'); at != std::string::npos; at = inner.find('\n', at))
        inner.replace(at, 1, " ");
      out += "; " + inner.substr(0, inner.size() - 2);
    }
    return out + " }";
  }

  std::set<std::string, std::less<>> names_;
  std::vector<std::pair<std::string, std::string>> declarations_;
};

} // namespace tessalytack::catalogue
