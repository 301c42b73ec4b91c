// The duplicates page: groups of bookmarks of the same page, each merged into the one chosen to
// stay, or said not to be duplicates.
import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import type { TFunction } from "i18next";
import { api } from "../../ipc/client";
import type { Bookmark, Collection } from "../../ipc/records";
import { toCommandError } from "../../ipc/errors";
import { errorReason, errorText } from "../../i18n/errors";
import { currentLanguage } from "../../i18n";
import { dayOf, shortDate } from "../../lib/days";
import { shortcutHint } from "../../lib/keys";
import { afterFirstAsk } from "../../lib/soon";
import { mergedFields } from "../../library/merge";
import { shownAddress } from "../../library/links";
import { useCatalogue } from "../../shell/catalogueContext";
import { useNotices } from "../../shell/notices";
import { undoFor } from "../library/undo";
import { BUTTON, DialogFooter, Modal, PRIMARY } from "../../widgets/Modal";

export const RELOAD_MS = 150;

export interface DuplicateGroup {
  key: string;
  main: number;
  bookmarks: Bookmark[];
}

function savedText(t: TFunction, at: string): string {
  const day = dayOf(at);
  if (day === "today") return t("duplicates.savedToday");
  if (day === "yesterday") return t("duplicates.savedYesterday");
  return t("duplicates.savedOn", { date: shortDate(currentLanguage(), at) });
}

/** The preview of a merge, its parts joined by " · ". */
export function afterText(t: TFunction, main: Bookmark, others: Bookmark[], collections: Collection[]): string {
  const merged = mergedFields(main, others);
  const parts: string[] = [];
  if (merged.tags.length > 0) parts.push(t("duplicates.afterTags", { tags: merged.tags.map((tag) => `#${tag}`).join(" ") }));
  if (merged.noteCount > 0) parts.push(t("duplicates.afterNotes", { count: merged.noteCount }));
  if (merged.favorite) parts.push("★");
  const collection = collections.find((c) => c.id === merged.collection_id);
  if (collection) parts.push(collection.name);
  parts.push(t("duplicates.afterSaved", { date: shortDate(currentLanguage(), merged.created_at) }));
  parts.push(t("duplicates.afterTrash", { count: others.length }));
  return parts.join(" · ");
}

function split(group: DuplicateGroup, chosen: number | undefined) {
  const mainId = group.bookmarks.some((b) => b.id === chosen) ? chosen! : group.main;
  const main = group.bookmarks.find((b) => b.id === mainId) ?? group.bookmarks[0]!;
  return { main, others: group.bookmarks.filter((b) => b !== main) };
}

export function DuplicatesPage() {
  const { t } = useTranslation();
  const catalogue = useCatalogue();
  const notices = useNotices();
  const [groups, setGroups] = useState<DuplicateGroup[] | null>(null);
  const [chosen, setChosen] = useState<Record<string, number>>({});
  const [busy, setBusy] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const asked = useRef(0);

  const load = useCallback(() => {
    const mine = ++asked.current;
    api.getDuplicates().then(
      (answer) => mine === asked.current && setGroups(Array.isArray(answer) ? (answer as DuplicateGroup[]) : []),
      (error: unknown) => {
        if (mine !== asked.current) return;
        setGroups((g) => g ?? []);
        notices.say(errorText(t, error), true);
      },
    );
  }, [notices, t]);
  useEffect(() => {
    load();
    const soon = afterFirstAsk(load, RELOAD_MS);
    const offs = [
      api.onBookmarkChanged(soon.ask),
      api.onBookmarksChanged(soon.ask),
      api.onLibraryInvalidated(soon.ask),
      api.onDuplicatesChanged(soon.ask),
    ];
    return () => {
      soon.cancel();
      offs.forEach((off) => off());
    };
  }, [load]);

  const merge = (chosenGroups: DuplicateGroup[]) => {
    const request = chosenGroups.map((g) => {
      const { main, others } = split(g, chosen[g.key]);
      return { main: main.id, others: others.map((b) => b.id) };
    });
    setBusy(true);
    api.mergeDuplicates(request).then(
      (answer) => {
        setBusy(false);
        const result = (answer ?? {}) as { groups?: number; trashed?: number; title?: string | null };
        const text =
          chosenGroups.length === 1 && result.title
            ? t("duplicates.merged", { count: chosenGroups[0]!.bookmarks.length, title: result.title })
            : t("duplicates.mergedMany", { groups: result.groups ?? 0, trashed: result.trashed ?? 0 });
        notices.say(text, false, undoFor(notices, t, answer));
        load();
        catalogue.refreshLibrary();
      },
      (error: unknown) => {
        setBusy(false);
        const changed = toCommandError(error).code === "not_found";
        notices.say(changed ? t("duplicates.changed") : t("duplicates.failed", { reason: errorReason(t, error) }), true);
        load();
      },
    );
  };

  const dismiss = (group: DuplicateGroup) => {
    const ids = group.bookmarks.map((b) => b.id);
    api.dismissDuplicates(group.key, ids).then(
      () => {
        load();
        catalogue.refreshLibrary();
        notices.say(t("duplicates.hidden", { key: group.key }), false, () =>
          void api.undismissDuplicates(group.key, ids).then(
            () => {
              load();
              catalogue.refreshLibrary();
            },
            (error: unknown) => notices.say(errorText(t, error), true),
          ),
        );
      },
      (error: unknown) => notices.say(errorText(t, error), true),
    );
  };

  const all = groups ?? [];
  const before = all.reduce((n, g) => n + g.bookmarks.length, 0);
  return (
    <section className="flex-1 overflow-auto p-6" data-testid="duplicates-page">
      <header className="flex items-center gap-3">
        <h1 className="text-xl font-semibold">{t("duplicates.title")}</h1>
        {groups && groups.length > 0 && (
          <span className="text-sm text-muted" data-testid="duplicates-count">
            {t("duplicates.groups", { count: groups.length })}
          </span>
        )}
        <span className="flex-1" />
        {all.length > 1 && (
          <button type="button" className={PRIMARY} disabled={busy} onClick={() => setConfirming(true)} data-testid="duplicates-merge-all">
            {t("duplicates.mergeAll")}
          </button>
        )}
      </header>
      {groups === null ? (
        <p className="mt-6 text-sm text-muted">{t("duplicates.loading")}</p>
      ) : groups.length === 0 ? (
        <div className="mt-6" data-testid="duplicates-empty">
          <p className="text-md font-medium">{t("duplicates.emptyTitle")}</p>
          <p className="text-sm text-muted">{t("duplicates.emptyText")}</p>
        </div>
      ) : (
        <ul className="mt-4 flex flex-col gap-4">
          {groups.map((group) => {
            const { main, others } = split(group, chosen[group.key]);
            return (
              <li key={group.key} className="rounded-2xl border border-line bg-card p-4" data-testid="duplicate-group" data-key={group.key}>
                <div className="flex items-center gap-3">
                  <span className="min-w-0 flex-1 truncate font-medium">{group.key}</span>
                  <span className="text-sm text-muted">{t("duplicates.bookmarks", { count: group.bookmarks.length })}</span>
                  <button type="button" className={BUTTON} disabled={busy} onClick={() => dismiss(group)} data-testid="duplicates-dismiss">
                    {t("duplicates.notDuplicates")}
                  </button>
                  <button type="button" className={PRIMARY} disabled={busy} onClick={() => merge([group])} data-testid="duplicates-merge">
                    {t("duplicates.merge")}
                  </button>
                </div>
                <fieldset className="mt-3 flex flex-col gap-2">
                  <legend className="sr-only">{t("duplicates.main")}</legend>
                  {group.bookmarks.map((b) => {
                    const place = catalogue.collections.find((c) => c.id === b.collection_id)?.name ?? t("card.noCollection");
                    return (
                      <label key={b.id} className="flex items-start gap-2 text-sm" data-id={b.id}>
                        <input
                          type="radio"
                          name={`main-${group.key}`}
                          checked={b === main}
                          onChange={() => setChosen((c) => ({ ...c, [group.key]: b.id }))}
                        />
                        <span className="min-w-0 flex-1">
                          <span className="block truncate font-medium">{b.title}</span>
                          <span className="block truncate text-muted">
                            {[shownAddress(b.url), place, savedText(t, b.created_at)].join(" · ")}
                          </span>
                          {b.notes && <span className="block truncate text-muted">{b.notes}</span>}
                        </span>
                      </label>
                    );
                  })}
                </fieldset>
                <p className="mt-3 text-sm" data-testid="duplicates-after">
                  <span className="font-medium">{t("duplicates.after")}</span> {afterText(t, main, others, catalogue.collections)}
                </p>
              </li>
            );
          })}
        </ul>
      )}
      {confirming && (
        <Modal label={t("duplicates.confirmTitle")} onClose={() => setConfirming(false)} testId="duplicates-confirm">
          <h2 className="text-lg font-semibold">{t("duplicates.confirmTitle")}</h2>
          <p className="mt-2 text-sm">
            {t("duplicates.confirmText", {
              before,
              after: all.length,
              trashed: before - all.length,
              key: shortcutHint(t, "Z"),
            })}
          </p>
          <DialogFooter
            space="mt-4"
            cancel={t("common.cancel")}
            confirm={t("duplicates.mergeAll")}
            confirmTestId="duplicates-confirm-merge"
            onCancel={() => setConfirming(false)}
            onConfirm={() => {
              setConfirming(false);
              merge(all);
            }}
          />
        </Modal>
      )}
    </section>
  );
}
