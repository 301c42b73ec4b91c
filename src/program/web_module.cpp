/*
 * Builds the page fetch that the preview refresh and the commands share, and registers the runs
 * with the states. A fetch maps the link to the address this run reads, then passes its result
 * back through callbacks. The refresh and the commands work with the same checker, so a filter
 * admitted here reaches both.
 */
#include "program/web_module.hpp"

#include "metadata/domain.hpp"
#include "offline/reader_fetch.hpp"

namespace tessalytack::program {

// Members are built in declaration order, and previews_ copies checker_, so checker_ has to be
// declared before it. page_fetch() only captures this here; fetcher_ is first used when a fetch
// runs.
WebModule::WebModule(io::Runtime& runtime, commands::States& states, const OutsideAddresses& addresses)
    : addresses_(addresses), states_(states), fetcher_(runtime, {.favicon_service_base = addresses_.favicon_service}),
      checker_(std::make_shared<web::Checker>(runtime)),
      previews_(std::make_shared<web::Refresher>(
          runtime,
          web::Refresher::Options{.limits = web::preview_refresh_limits, .fetch = page_fetch(), .checker = checker_})) {
  states_.manage(previews_);
  states_.manage(checker_);
  states_.manage(std::make_shared<offline::ReaderSettings>());
}

web::PageFetch WebModule::page_fetch() {
  return [this](std::string url, web::PreviewDone done) {
    std::string read_at = read_site_page_at(url, addresses_.site_base, addresses_.site_pages);
    const bool moved = read_at != url;
    fetcher_.fetch(std::move(read_at),
                   [url = std::move(url), moved, done = std::move(done)](web::PreviewFetchResult fetched) mutable {
                     // The result would otherwise carry the domain of the address read instead of
                     // the link's own.
                     if (moved)
                       fetched.preview.domain = metadata::domain_of_url(url);
                     done(std::move(fetched));
                   });
  };
}

commands::PreviewFetch WebModule::preview_fetch() {
  return [fetch = page_fetch()](std::string url, std::move_only_function<void(records::PagePreview)> done) {
    fetch(std::move(url),
          [done = std::move(done)](web::PreviewFetchResult fetched) mutable { done(std::move(fetched.preview)); });
  };
}

void WebModule::admit_reader_limits(const net::FetchLimits& limits) {
  states_.manage(std::make_shared<offline::ReaderSettings>(offline::ReaderSettings{.limits = limits}));
}

void WebModule::admit_link_check_addresses(net::AddressFilter filter) { checker_->admit_addresses(filter); }

void WebModule::stop() {
  previews_->shut_down();
  checker_->shut_down();
}

} // namespace tessalytack::program
