/*
 * Carries one tool call to the desktop program and shapes what comes back. call_tool wraps the
 * call in an envelope, asks, passes the access level in the answer to WriteToolsShown, and lets
 * map_call_answer choose between a tool result and an invalid-params text. Other failures, such as
 * no answer at all, become results with isError true, so the client sees them as tool output and
 * not as protocol errors.
 */
#include "bin/mcp_server/tool_call.hpp"

#include "records/json_form.hpp"

#include <utility>

namespace tessalytack::mcp_server {

namespace {

using companion_client::Json;

// The member `key` of an object answer when it has type `is`; nothing otherwise.
const Json* member(const Json& answer, const char* key, bool (Json::*is)() const noexcept) {
  if (!answer.is_object())
    return nullptr;
  const auto found = answer.find(key);
  return found != answer.end() && ((*found).*is)() ? &*found : nullptr;
}

nlohmann::ordered_json text_content(std::string_view text) {
  return nlohmann::ordered_json::array({{{"type", "text"}, {"text", text}}});
}

nlohmann::ordered_json success_result(const Json& value, ResultForm form) {
  nlohmann::ordered_json result{{"content", text_content(records::compact_json(value))}};
  // Structured content must be an object: any other value goes as its text alone.
  if (form == ResultForm::structured && value.is_object())
    result["structuredContent"] = nlohmann::ordered_json(value);
  result["isError"] = false;
  return result;
}

CallOutcome tool_result(nlohmann::ordered_json result) { return CallOutcome{std::move(result), std::nullopt}; }

} // namespace

Json call_message(std::string_view client, std::string_view tool, const Json& arguments) {
  // A call is the access probe with two members added, so a change to the probe's fields changes
  // both messages.
  Json message = access_probe(client);
  message["tool"] = tool;
  message["arguments"] = arguments;
  return message;
}

nlohmann::ordered_json text_error_result(std::string_view text) {
  return nlohmann::ordered_json{{"content", text_content(text)}, {"isError", true}};
}

CallOutcome map_call_answer(const Json& answer, ResultForm form) {
  const Json* ok = member(answer, "ok", &Json::is_boolean);
  const Json* message = member(answer, "message", &Json::is_string);
  const std::string text = message != nullptr ? message->get<std::string>() : std::string(kCouldNotAnswer);
  // With `ok` true, a text in `error` means the call was handled but the tool failed:
  // {"ok":true,"error":"no match"} becomes an error result saying "no match". Otherwise `result`
  // is the value, null when missing. A found `ok` also proves that the answer is an object.
  if (ok != nullptr && ok->get<bool>()) {
    if (const Json* error = member(answer, "error", &Json::is_string))
      return tool_result(text_error_result(error->get_ref<const std::string&>()));
    const auto value = answer.find("result");
    return tool_result(success_result(value != answer.end() ? *value : Json(nullptr), form));
  }
  // Reached when `ok` is false, missing or not a boolean, and for an answer that is no object.
  // Without a known code the result is an error with the message, or kCouldNotAnswer when there is
  // none.
  const Json* code = member(answer, "code", &Json::is_string);
  const std::string code_text = code != nullptr ? code->get<std::string>() : std::string();
  if (code_text == "unknown_tool" || code_text == "invalid_params")
    return CallOutcome{std::nullopt, text};
  if (code_text == "incompatible_protocol")
    return tool_result(text_error_result(kOtherVersions));
  return tool_result(text_error_result(text));
}

CallOutcome call_tool(const CallRequest& request, WriteToolsShown& shown,
                      const std::function<void()>& tell_list_changed,
                      const companion_client::ClientSettings& settings) {
  const Json envelope{{"caller", "mcp"}, {"message", call_message(request.client, request.tool, request.arguments)}};
  const auto answer = companion_client::ask_app_with_start(envelope, companion_client::MayStart::yes, settings);
  if (!answer)
    return tool_result(text_error_result(kNotRunning));
  // answered also records the level, so it has to see each level an answer names, even when no
  // notice follows. It comes before the mapping and does not depend on whether the call succeeded.
  if (const auto access = answered_access(*answer); access && shown.answered(*access))
    tell_list_changed();
  return map_call_answer(*answer, request.form);
}

} // namespace tessalytack::mcp_server
