/*
 * Keeps one WebDriver session for the real program and gives control back only once its library
 * answers as ready. The constructor and restart() both go through start(), which opens the session
 * that bridge() and invoke() then use. After stop() there is no session, so restart() must come
 * before the next call to the program or its page.
 */
#include "desktop/program_window.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace tessalytack::testing {

ProgramWindow::ProgramWindow(const ProgramStart& start) : start_(start) {
  for (const auto& [name, value] : start.env)
    env_.env().set(name, value);
  this->start();
}

void ProgramWindow::restart() {
  session_.reset();
  start();
}

void ProgramWindow::stop() { session_.reset(); }

void ProgramWindow::start() {
  // Another window of the same test may have set the same names since.
  env_.env().apply_again();
  session_.emplace(start_.args, start_.program.value_or(tessalytack_path()));
  session_->wait_for_page();
  const json ready = {{"value", {{"state", "ready"}, {"damaged", false}, {"moved_aside", nullptr}}}};
  // The whole answer must match, so an error or a damaged library is polled on as well, 50 ms
  // apart, until the attempt numbered 200 throws.
  for (int attempt = 0; bridge("invoke", "get_library_status") != ready; ++attempt) {
    if (attempt == 200)
      throw std::runtime_error("the library did not open: " + bridge("invoke", "get_library_status").dump());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

json ProgramWindow::bridge(const std::string& kind, const std::string& name, const json& args) {
  return session_->bridge(kind, name, args);
}

json ProgramWindow::invoke(const std::string& name, const json& args) {
  const json answer = bridge("invoke", name, args);
  if (!answer.contains("value")) {
    ADD_FAILURE() << name << " was refused: " << answer.dump();
    return nullptr;
  }
  return answer.at("value");
}

bool ProgramWindow::wait_for_starter_library() {
  // A refused call gives null, which counts as empty and is retried, though the refusal has
  // already failed the test.
  for (int i = 0; i < 200 && invoke("get_collections").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return !invoke("get_collections").empty();
}

} // namespace tessalytack::testing
