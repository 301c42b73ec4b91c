/*
 * Turns a feed's destination into its stored word and back; each word the second function gives
 * reads back through the first as the same value.
 */
#include "feeds/feed_records.hpp"

namespace tessalytack::feeds {

FeedDestination feed_destination_from_text(std::string_view stored) {
  if (stored == "inbox")
    return FeedDestination::inbox;
  if (stored == "notify")
    return FeedDestination::notify;
  return FeedDestination::feeds;
}

std::string_view feed_destination_text(FeedDestination destination) {
  switch (destination) {
  case FeedDestination::inbox:
    return "inbox";
  case FeedDestination::notify:
    return "notify";
  case FeedDestination::feeds:
    break;
  }
  return "feeds";
}

} // namespace tessalytack::feeds
