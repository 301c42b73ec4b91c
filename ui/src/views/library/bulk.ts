// The texts of bulk changes: what a change says when it worked and when it did not.
import type { TFunction } from "i18next";

export type BulkChange =
  | { action: "trash" }
  | { action: "restore" }
  | { action: "favorite"; favorite: boolean }
  | { action: "move"; collection_id: number | null }
  | { action: "tag"; name: string }
  | { action: "reading"; reading: boolean }
  | { action: "read"; read: boolean }
  | { action: "finish" }
  | { action: "new_collection"; name: string };

const NAME_LIMIT = 48;

/** Titles and names inside notices are cut to keep the notice on one line. */
export function cutName(name: string): string {
  const chars = [...name];
  return chars.length > NAME_LIMIT ? `${chars.slice(0, NAME_LIMIT - 1).join("")}…` : name;
}

function keys(change: BulkChange): [string, string] {
  switch (change.action) {
    case "trash":
      return ["bulk.trashed", "bulk.failed.trash"];
    case "restore":
      return ["bulk.restored", "bulk.failed.restore"];
    case "favorite":
      return change.favorite ? ["bulk.starred", "bulk.failed.star"] : ["bulk.unstarred", "bulk.failed.unstar"];
    case "move":
      return change.collection_id === null ? ["bulk.movedOut", "bulk.failed.moveOut"] : ["bulk.moved", "bulk.failed.move"];
    case "tag":
      return ["bulk.tagged", "bulk.failed.tag"];
    case "reading":
      return change.reading ? ["bulk.toReading", "bulk.failed.toReading"] : ["bulk.fromReading", "bulk.failed.fromReading"];
    case "read":
      return change.read ? ["bulk.markedRead", "bulk.failed.markRead"] : ["bulk.markedUnread", "bulk.failed.markUnread"];
    case "finish":
      return ["bulk.finished", "bulk.failed.finish"];
    case "new_collection":
      return ["bulk.moved", "bulk.failed.newCollection"];
  }
}

export function bulkSuccess(t: TFunction, change: BulkChange, count: number, name = ""): string {
  return t(keys(change)[0], { count, name: cutName(name) });
}

export function bulkFailure(t: TFunction, change: BulkChange, count: number, reason: string, name = ""): string {
  return t(keys(change)[1], { count, name: cutName(name), reason });
}
