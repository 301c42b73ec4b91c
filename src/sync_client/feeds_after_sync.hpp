// What the sync worker does when applied changes touched the feeds: the posts of the feeds the
// sync removed are forgotten, the page is sent the feed list, and when a listed feed was never
// fetched (one that came from another device) a refresh of the due feeds starts. A library step of
// the sync worker: takes the library lock, lets it go, then takes the feed cache's.
#pragma once

#include "commands/app.hpp"
#include "library_db/db_state.hpp"
#include "sync_service/client_events.hpp"

namespace tessalytack::sync_service {

// Failures reach standard error only; a poisoned library lock does nothing at all.
void reread_feeds_after_sync(const commands::App& app, library_db::DbState& db, const ChangeSummary& summary);

} // namespace tessalytack::sync_service
