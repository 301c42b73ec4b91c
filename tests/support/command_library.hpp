// A fresh library file in a temporary folder behind the program's command table, called as the
// page calls it: the database state is managed, the events the calls send are recorded, and an
// added link's page gives an empty preview instead of reaching the network. For the fixtures of
// command tests to derive from; each adds the states of its own commands.
#pragma once

#include "commands/app.hpp"
#include "commands/dispatch.hpp"
#include "commands/headless.hpp"
#include "library_db/db_state.hpp"
#include "offline/library_effects.hpp"
#include "support/library_schema.hpp"
#include "support/temp_env.hpp"
#include "support/test_runtime.hpp"

#include <memory>

namespace tessalytack::testing {

class CommandLibrary {
protected:
  CommandLibrary() {
    states_.manage(state_);
    app_.set_preview_fetch(
        [](std::string, std::move_only_function<void(records::PagePreview)> done) { done(records::PagePreview{}); });
  }

  TempDir dir_;
  std::shared_ptr<library_db::DbState> state_ =
      library_db::db_state_new(open_fresh_library(dir_ / "tessalytack.db"), std::make_shared<offline::LibraryEffects>(),
                               test_runtime().make_serial());
  commands::RecordingSink sink_;
  commands::States states_;
  commands::App app_{sink_, states_, test_runtime()};
  commands::Dispatcher dispatcher_{commands::command_table(), app_};
};

} // namespace tessalytack::testing
