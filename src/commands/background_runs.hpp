// The preview refresh and the link check runs as a restore sees them: asked to stop and to forget
// their progress and results, which name rows of the replaced library. The program registers one
// of each; until the runs themselves are built there is nothing running to stop. Any thread.
#pragma once

namespace tessalytack::commands {

class Refresher {
public:
  virtual ~Refresher() = default;
  virtual void cancel_preview_refresh() {}
};

class Checker {
public:
  virtual ~Checker() = default;
  virtual void cancel_link_check() {}
};

} // namespace tessalytack::commands
