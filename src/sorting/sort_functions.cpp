#include "sorting/sort_functions.hpp"

#include "base/try.hpp"
#include "db/sql_function.hpp"
#include "sorting/collator.hpp"
#include "sorting/sort_settings.hpp"

#include <fmt/format.h>

#include <memory>
#include <string>

namespace tessalytack::sorting {

namespace {

enum class KeyOf { whole_text, site };

// What one registered function owns: its collator and the buffer its keys are built in.
struct KeyFunction {
  const char* name;
  KeyOf key_of;
  Collator collator;
  SortKey key;
};

std::string_view type_name(db::StorageClass type) {
  switch (type) {
  case db::StorageClass::Integer:
    return "an integer";
  case db::StorageClass::Float:
    return "a real number";
  case db::StorageClass::Blob:
    return "a blob";
  case db::StorageClass::Null:
    return "NULL";
  case db::StorageClass::Text:
    break;
  }
  return "text";
}

void compute_key(KeyFunction& function, db::FunctionCall& call) {
  if (const auto type = call.storage_class(0); type != db::StorageClass::Text) {
    call.fail_with(fmt::format("{} expects text, not {}", function.name, type_name(type)));
    return;
  }
  const auto argument = call.as_text(0);
  if (!argument) {
    call.fail_no_memory();
    return;
  }
  std::string_view text = *argument;
  if (function.key_of == KeyOf::site)
    text = site_key_text(text);
  if (!function.collator.sort_key(text, function.key)) {
    call.fail("the text is not valid UTF-8");
    return;
  }
  call.result_blob(function.key);
}

std::expected<void, db::DbError> register_key_function(db::Connection& connection, const char* name, KeyOf key_of,
                                                       std::string_view tag) {
  // Shared by the copies of the function object; SQLite destroys the last when the function goes.
  auto function = std::make_shared<KeyFunction>(KeyFunction{name, key_of, collator_for_language(tag), {}});
  return db::create_function(connection, name, 1, db::FunctionFlags::Innocuous,
                             [function](db::FunctionCall& call) { compute_key(*function, call); });
}

} // namespace

std::string_view site_key_text(std::string_view domain) {
  if (domain.size() < 4 || domain[3] != '.')
    return domain;
  for (std::size_t i = 0; i < 3; ++i) {
    if (domain[i] != 'w' && domain[i] != 'W')
      return domain;
  }
  return domain.substr(4);
}

std::expected<void, db::DbError> register_sort_functions(db::Connection& connection, std::string_view tag) {
  // Cached statements would only be prepared again after the change; dropping them is cheaper.
  connection.flush_statement_cache();
  // SQLite refuses to replace a function while a statement of the connection is part way through
  // its rows; under the connection lock such a statement is one left unreset.
  db::reset_unfinished_statements(connection);
  TRY(register_key_function(connection, "zq_sort_key", KeyOf::whole_text, tag));
  TRY(register_key_function(connection, "zq_site_key", KeyOf::site, tag));
  return {};
}

std::expected<void, db::DbError> sort_functions_for_setting(db::Connection& connection) {
  const auto language = read_sort_setting(connection, "sort_language");
  return register_sort_functions(connection, language ? std::string_view(*language) : std::string_view("en"));
}

} // namespace tessalytack::sorting
