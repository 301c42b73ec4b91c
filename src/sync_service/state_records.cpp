/*
 * Reads device ids from JSON text, and keeps the notice list free of repeated ids and within its
 * limit.
 */
#include "sync_service/state_records.hpp"

#include <algorithm>

namespace tessalytack::records {

ReadResult<sync::Uuid> Codec<sync::Uuid>::read_text(const std::string& text) {
  auto id = sync::Uuid::parse(text);
  if (!id)
    return std::unexpected(invalid_value(found::string(text), "a device id"));
  return *id;
}

} // namespace tessalytack::records

namespace tessalytack::sync_service {

const std::string& notice_id(const SyncNotice& notice) {
  return std::visit([](const auto& kind) -> const std::string& { return kind.id; },
                    static_cast<const std::variant<DeviceAdded, StartedOver>&>(notice));
}

void add_sync_notice(Notices& notices, SyncNotice notice) {
  const std::string id = notice_id(notice);
  std::erase_if(notices.list, [&](const SyncNotice& each) { return notice_id(each) == id; });
  notices.list.insert(notices.list.begin(), std::move(notice));
  // With 20 kept, a new id makes 21 and the last one drops; a repeated id was erased first, so 19
  // becomes 20 and nothing drops.
  if (notices.list.size() > kMostNotices)
    notices.list.resize(kMostNotices);
}

} // namespace tessalytack::sync_service
