#include "records/json_document.hpp"

#include <vector>

namespace tessalytack::records {

namespace {

// Builds the document from parse events; an object's keys are appended to its member list
// directly, so a repeated key stays beside the first one instead of replacing it.
class KeepingBuilder final : public nlohmann::json_sax<Json> {
public:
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
    members.emplace_back(std::move(key), nullptr);
    slot_ = &members.back().second;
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
};

} // namespace

ReadResult<Document> Document::parse(std::string_view text) {
  KeepingBuilder builder;
  if (!Json::sax_parse(text, &builder))
    return std::unexpected(syntax_error(builder.error()));
  return Document(builder.take_root());
}

} // namespace tessalytack::records
