#include "records/json_document.hpp"

#include <fmt/format.h>

#include <vector>

namespace tessalytack::records {

namespace {

// Builds a value from parse events with a loop of its own, so no depth of nesting reaches the
// stack, and refuses a value nested deeper than kMaxJsonNesting: the writers and comparisons that
// later walk the value recurse once per level. With `keep_repeats` an object's keys are appended
// to its member list directly, so a repeated key stays beside the first one instead of replacing
// it; without, a repeated key keeps its place and takes its last value.
class Builder final : public nlohmann::json_sax<Json> {
public:
  explicit Builder(bool keep_repeats) : keep_repeats_(keep_repeats) {}

  bool null() override { return add(Json(nullptr)); }
  bool boolean(bool value) override { return add(Json(value)); }
  bool number_integer(number_integer_t value) override { return add(Json(value)); }
  bool number_unsigned(number_unsigned_t value) override { return add(Json(value)); }
  bool number_float(number_float_t value, const string_t&) override { return add(Json(value)); }
  bool string(string_t& value) override { return add(Json(std::move(value))); }
  bool binary(binary_t& value) override { return add(Json::binary(std::move(value))); }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool key(string_t& key) override {
    auto& members = open_.back()->get_ref<Json::object_t&>();
    if (keep_repeats_) {
      members.emplace_back(std::move(key), nullptr);
      slot_ = &members.back().second;
    } else {
      slot_ = &members[std::move(key)];
    }
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& failure) override {
    // Drop the library's "[json.exception.parse_error.101] " prefix; the rest says where and why.
    std::string_view text = failure.what();
    if (const auto end = text.find("] "); text.starts_with("[json.exception.") && end != std::string_view::npos)
      text.remove_prefix(end + 2);
    error_ = std::string(text);
    return false;
  }

  Json take_root() { return std::move(root_); }
  const std::string& error() const { return error_; }

private:
  // Places a value where the parse stands: the root, the next array element or the value of
  // the key just read. Returns where it went.
  Json* place(Json&& value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      auto& elements = parent.get_ref<Json::array_t&>();
      elements.push_back(std::move(value));
      return &elements.back();
    }
    *slot_ = std::move(value);
    return slot_;
  }

  bool add(Json&& value) {
    place(std::move(value));
    return true;
  }

  // Containers are filled in place: nothing is added to a parent while a child is open, so the
  // pointers on the stack stay valid.
  bool open(Json&& container) {
    if (open_.size() >= kMaxJsonNesting) {
      error_ = fmt::format("the value nests deeper than {} levels", kMaxJsonNesting);
      return false;
    }
    open_.push_back(place(std::move(container)));
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  Json root_;
  std::vector<Json*> open_;
  Json* slot_ = nullptr;
  std::string error_;
  bool keep_repeats_;
};

ReadResult<Json> build(std::string_view text, bool keep_repeats) {
  Builder builder(keep_repeats);
  if (!Json::sax_parse(text, &builder))
    return std::unexpected(syntax_error(builder.error()));
  return builder.take_root();
}

} // namespace

ReadResult<Document> Document::parse(std::string_view text) { return Document(TRY(build(text, true))); }

ReadResult<Json> parse_json(std::string_view text) { return build(text, false); }

} // namespace tessalytack::records
