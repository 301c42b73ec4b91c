// The person's choice in the file dialogs, made by the test, and the save requests they were
// shown with. Managed as the program's FileDialogs state by command tests.
#pragma once

#include "commands/file_dialogs.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tessalytack::testing {

class ChosenFiles final : public commands::FileDialogs {
public:
  std::optional<std::filesystem::path> choice;
  // When set, the save dialog fails with this text instead (a choice that is not a local file).
  std::optional<std::string> save_failure;
  std::vector<commands::SaveFileRequest> asked;

  std::expected<std::optional<std::filesystem::path>, std::string> choose_file_to_open() override { return choice; }
  std::expected<std::optional<std::filesystem::path>, std::string>
  choose_file_to_save(const commands::SaveFileRequest& request) override {
    asked.push_back(request);
    if (save_failure)
      return std::unexpected(*save_failure);
    return choice;
  }
};

} // namespace tessalytack::testing
