// The desktop integration of the running program: pending opens of this start and of later starts,
// the tray, closing to the background, and the shell operations that commands reach through the
// ShellPort. Built after the window and the bridge, destroyed before them. Main thread only.
#pragma once

#include "desktop/bridge.hpp"
#include "desktop/main_window.hpp"
#include "desktop/single_instance.hpp"
#include "desktop/tray.hpp"
#include "program/program.hpp"

#include <memory>
#include <span>
#include <string>

namespace tessalytack::desktop {

class Integration {
public:
  // Gives `program` the shell's operations. `instance` may be null (no session bus); it and
  // `program` must outlive this.
  Integration(MainWindow& window, Bridge& bridge, program::Program& program, SingleInstance* instance);
  ~Integration();
  Integration(const Integration&) = delete;
  Integration& operator=(const Integration&) = delete;

  // What a close request of the window `main` does.
  void on_window_close();

private:
  void on_second_instance(std::vector<std::string> argv, std::string working_folder);

  // Constant after construction.
  MainWindow& window_;
  Bridge& bridge_;
  program::Program& program_;
  SingleInstance* instance_;
  std::unique_ptr<Tray> tray_;
};

} // namespace tessalytack::desktop
