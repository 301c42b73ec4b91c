// The web runs wing of the program: the preview fetch over this run's outside addresses, the
// preview refresh and the link check that read pages through it, and the limits of the reader
// page fetch. Registered for the commands. Made and stopped by the program on the main thread;
// the fetches and runs are any thread.
#pragma once

#include "commands/app.hpp"
#include "commands/states.hpp"
#include "net/fetch_limits.hpp"
#include "outside_addresses.hpp"
#include "web/link_check_run.hpp"
#include "web/preview_fetch.hpp"
#include "web/preview_refresh_run.hpp"

#include <memory>

namespace tessalytack::io {
class Runtime;
}

namespace tessalytack::program {

class WebModule {
public:
  // Registers the preview refresh, the link check and the reader's limits. `runtime`, `states`
  // and `addresses` must outlive the module.
  WebModule(io::Runtime& runtime, commands::States& states, const OutsideAddresses& addresses);
  WebModule(const WebModule&) = delete;
  WebModule& operator=(const WebModule&) = delete;

  // The preview fetch for public hosts only: the icon service of this run, the product's pages
  // read where this run reads them (the preview keeps the link's domain). Valid while the module
  // is.
  [[nodiscard]] web::PageFetch page_fetch();
  // The same with the preview alone, as the commands read it.
  [[nodiscard]] commands::PreviewFetch preview_fetch();

  // Replaces the reader fetch's limits (a driven window's tests admit their loopback server).
  // Before the first command runs.
  void admit_reader_limits(const net::FetchLimits& limits);
  // The same for the link check's address filter. Before the first command runs.
  void admit_link_check_addresses(net::AddressFilter filter);

  // Ends the preview refresh and then the link check, each waiting for its run: a preview refresh
  // may still hand its failures to a link check, and a link check reports to the page until its
  // end.
  void stop();

private:
  // Constant after construction.
  const OutsideAddresses& addresses_;
  commands::States& states_;
  web::PreviewFetcher fetcher_;
  const std::shared_ptr<web::Checker> checker_;
  const std::shared_ptr<web::Refresher> previews_;
};

} // namespace tessalytack::program
