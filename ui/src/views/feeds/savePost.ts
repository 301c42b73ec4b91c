// Saving a post with S, R or F (or the reader's buttons): to the library, to Reading or to
// Favourites, or taking it out of Reading or Favourites when it is there already.
import type { TFunction } from "i18next";
import { api } from "../../ipc/client";
import type { Bookmark, FeedItem, SavedFeedItem } from "../../ipc/programRecords";
import { errorText } from "../../i18n/errors";
import type { Notices } from "../../shell/notices";
import { undoFor } from "../library/undo";

export type SaveKind = "library" | "reading" | "favorite";

export interface SaveContext {
  t: TFunction;
  notices: Pick<Notices, "say" | "notify">;
  /** Opens a bookmark in the library's editor. */
  show(id: number): void;
  /** The post's bookmark as it stands after the save. */
  saved(postId: number, bookmark: Bookmark): void;
}

const inReading = (bookmark: Bookmark | null) => bookmark !== null && bookmark.reading_at !== null;

export async function savePost(post: FeedItem, bookmark: Bookmark | null, kind: SaveKind, c: SaveContext): Promise<void> {
  const { t, notices } = c;
  if (post.url === null) {
    notices.say(t("feeds.notice.noLink"), true);
    return;
  }
  try {
    if (bookmark && kind === "reading" && inReading(bookmark)) {
      const answer = await api.bulkUpdate([bookmark.id], { action: "reading", reading: false });
      c.saved(post.id, { ...bookmark, reading_at: null });
      notices.say(t("notice.fromReading"), false, undoFor(notices, t, answer));
      return;
    }
    if (bookmark && kind === "favorite" && bookmark.is_favorite) {
      const answer = await api.bulkUpdate([bookmark.id], { action: "favorite", favorite: false });
      c.saved(post.id, { ...bookmark, is_favorite: false });
      notices.say(t("feeds.notice.unfavorited"), false, undoFor(notices, t, answer));
      return;
    }
    const answer = (await api.saveFeedItem(post.id, kind === "reading" ? "reading" : "library", kind === "favorite")) as SavedFeedItem;
    let stored = answer.bookmark;
    let undoAnswer: unknown = answer;
    let changed = answer.created || answer.command !== null;
    if (kind === "reading" && !inReading(stored)) {
      undoAnswer = await api.bulkUpdate([stored.id], { action: "reading", reading: true });
      stored = { ...stored, reading_at: new Date().toISOString(), read_at: null };
      changed = true;
    }
    if (kind === "favorite" && !stored.is_favorite) {
      undoAnswer = await api.bulkUpdate([stored.id], { action: "favorite", favorite: true });
      stored = { ...stored, is_favorite: true };
      changed = true;
    }
    c.saved(post.id, stored);
    if (!changed) {
      notices.say(t("feeds.notice.alreadySaved"));
      return;
    }
    const text =
      kind === "reading"
        ? t("notice.toReading")
        : kind === "favorite"
          ? t("feeds.notice.favorited")
          : t("add.savedTo", { place: t("import.library") });
    const id = stored.id;
    // A bookmark the save made is taken away whole; any other save has its own undo.
    const undo = answer.created
      ? () =>
          void api
            .trashBookmark(id)
            .then(() => api.deleteForever(id))
            .then(
              () => notices.say(t("add.removed")),
              (error: unknown) => notices.say(errorText(t, error), true),
            )
      : undoFor(notices, t, undoAnswer);
    notices.notify({
      text,
      ...(undo ? { undo } : {}),
      ...(answer.created ? { glass: true } : {}),
      ...(kind === "library" && (answer.created || answer.command !== null) ? { show: () => c.show(id) } : {}),
    });
  } catch (error) {
    notices.say(errorText(t, error), true);
  }
}
