// What one bookmark's buttons and menu do, each with its notice and undo; a failure is an alert.
import { useCallback, useRef } from "react";
import { useTranslation } from "react-i18next";
import { api } from "../../ipc/client";
import type { Bookmark } from "../../ipc/records";
import { errorReason, errorText } from "../../i18n/errors";
import { failureText, storedArticle } from "../../reading/article";
import { articles } from "../../reading/readerCache";
import { useNavigation } from "../../shell/navigationContext";
import { useCatalogue } from "../../shell/catalogueContext";
import { useNotices } from "../../shell/notices";
import { cutName } from "./bulk";
import { undoFor } from "./undo";

const ASKED_MS = 3000;

export interface CardActions {
  open(b: Bookmark): void;
  favorite(b: Bookmark): void;
  reading(b: Bookmark): void;
  read(b: Bookmark): void;
  move(b: Bookmark, collection: number | null): void;
  trash(b: Bookmark): void;
  restore(b: Bookmark): void;
  purge(b: Bookmark): Promise<void>;
  copy(b: Bookmark): void;
  refresh(b: Bookmark): void;
  saveOffline(b: Bookmark): void;
  removeOffline(b: Bookmark): void;
}

export function useCardActions(): CardActions {
  const { t } = useTranslation();
  const navigation = useNavigation();
  const catalogue = useCatalogue();
  const notices = useNotices();
  // Quick repeats of the reading and read toggles work from the state last asked for, not the list's.
  const asked = useRef(new Map<string, { state: boolean; until: number }>());
  const askedState = (b: Bookmark, kind: "reading" | "read", listed: boolean): boolean => {
    const key = `${b.id}:${kind}`;
    const memory = asked.current.get(key);
    if (!memory || memory.until < Date.now() || memory.state === listed) {
      asked.current.delete(key);
      return listed;
    }
    return memory.state;
  };
  const remember = (b: Bookmark, kind: "reading" | "read", state: boolean) =>
    asked.current.set(`${b.id}:${kind}`, { state, until: Date.now() + ASKED_MS });

  const run = useCallback(
    (call: () => Promise<unknown>, notice?: (answer: unknown) => string | null) =>
      call().then(
        (answer) => {
          const text = notice?.(answer);
          if (text) notices.say(text, false, undoFor(notices, t, answer));
        },
        (error: unknown) => notices.say(errorText(t, error), true),
      ),
    [catalogue, navigation, notices, t],
  );

  return {
    open: (b) => void api.openUrl(b.url).catch((error: unknown) => notices.say(errorText(t, error), true)),
    favorite: (b) => void run(() => api.updateBookmark(b.id, { is_favorite: !b.is_favorite })),
    reading: (b) => {
      const on = !askedState(b, "reading", b.reading_at !== null);
      remember(b, "reading", on);
      void run(
        () => api.bulkUpdate([b.id], { action: "reading", reading: on }),
        () => t(on ? "notice.toReading" : "notice.fromReading"),
      );
    },
    read: (b) => {
      const on = !askedState(b, "read", b.read_at !== null);
      remember(b, "read", on);
      void run(
        () => api.bulkUpdate([b.id], { action: "read", read: on }),
        () => t(on ? "notice.markedRead" : "notice.markedUnread"),
      );
    },
    move: (b, collection) => {
      const name = catalogue.collections.find((c) => c.id === collection)?.name;
      void run(
        () => api.updateBookmark(b.id, { collection_id: collection }),
        () => (name === undefined ? t("notice.movedOut") : t("notice.moved", { name: cutName(name) })),
      );
    },
    trash: (b) => {
      if (navigation.nav.editing === b.id) navigation.setEditing(null);
      void run(() => api.trashBookmark(b.id), () => t("notice.trashed"));
    },
    restore: (b) => void run(() => api.restoreBookmark(b.id), () => t("notice.restored")),
    purge: (b) => run(() => api.deleteForever(b.id), () => t("notice.purged")),
    copy: (b) =>
      void navigator.clipboard.writeText(b.url).then(
        () => notices.say(t("notice.copied")),
        () => notices.say(t("notice.copyFailed"), true),
      ),
    saveOffline: (b) => {
      const failed = (reason: string) => notices.say(t("offline.failed", { title: cutName(b.title || b.url), reason }), true);
      void articles.read(b.url).then((result) => {
        if ("failure" in result) {
          const status = "status" in result.failure ? result.failure.status : 0;
          return failed(t(`offline.reasons.${failureText(result.failure)}`, { status }));
        }
        api.saveOfflineCopy(b.id, storedArticle(result.article)).then(
          () => notices.say(t("offline.savedNotice")),
          (error: unknown) => failed(errorReason(t, error)),
        );
      });
    },
    removeOffline: (b) => void run(() => api.removeOfflineCopy(b.id), () => t("offline.removedNotice")),
    refresh: (b) =>
      void run(
        () => api.refreshPreview(b.id),
        (answer) => {
          const after = (answer as { bookmark?: Bookmark } | null)?.bookmark ?? (answer as Bookmark | null);
          if (!after || typeof after !== "object") return t("notice.previewUnchanged");
          const changed =
            after.image_url !== b.image_url || after.favicon_url !== b.favicon_url || after.site_name !== b.site_name;
          if (changed) return t("notice.previewRefreshed");
          return t(after.image_url ? "notice.previewUnchanged" : "notice.noPicture");
        },
      ),
  };
}
