// Sorting the inbox: one bookmark at a time, kept, filed, tagged or trashed by key or pointer.
import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import type { TFunction } from "i18next";
import { api } from "../../ipc/client";
import type { Bookmark, Collection } from "../../ipc/records";
import { toCommandError } from "../../ipc/errors";
import { errorReason, errorText } from "../../i18n/errors";
import { currentLanguage } from "../../i18n";
import { dayOf, shortDate, shortTime } from "../../lib/days";
import { hasCtrl, isComposing } from "../../lib/keys";
import { shownAddress } from "../../library/links";
import { isEditable } from "../../shell/boot";
import { useCatalogue } from "../../shell/catalogueContext";
import { useNavigation } from "../../shell/navigationContext";
import { useNotices } from "../../shell/notices";
import { undoNotice } from "../../shell/undoNotice";
import { EditorPane } from "../library/Editor";
import { BUTTON, FIELD, PRIMARY } from "../../widgets/Modal";
import { registerSortingView } from "../../shell/sortingView";
import {
  afterStep,
  afterUndo,
  applyChange,
  current,
  release,
  newQueue,
  progress,
  shortcuts,
  withTag,
  type Queue,
  type Step,
  type StepKind,
} from "./queue";

const PAGE = 1000;
export const FLASH_MS = 400;
const STORAGE_CODES = new Set(["database_busy", "disk_full", "read_only"]);
const BROWSERS: Record<string, string> = { chrome: "Chrome", edge: "Edge", firefox: "Firefox", safari: "Safari" };

interface Suggestion {
  collection_id: number;
  count: number;
  filed: number;
}

type Flash = "keep" | "trash" | "file";

function when(t: TFunction, at: string): string {
  const language = currentLanguage();
  const day = dayOf(at);
  if (day === "today") return t("triage.todayAt", { time: shortTime(language, at) });
  if (day === "yesterday") return t("triage.yesterdayAt", { time: shortTime(language, at) });
  return t("triage.onDate", { date: shortDate(language, at) });
}

/** Where a bookmark came from, and when. */
export function originLine(t: TFunction, b: Bookmark, starter: boolean): string {
  const at = when(t, b.created_at);
  if (starter) return t("triage.starter", { when: at });
  const source = b.source ?? "";
  if (BROWSERS[source]) return t("triage.savedFrom", { browser: BROWSERS[source], when: at });
  switch (source) {
    case "app":
      return t("triage.addedByHand", { when: at });
    case "list":
      return b.source_name ? t("triage.fromList", { name: b.source_name, when: at }) : t("triage.imported", { when: at });
    case "extension":
      return t("triage.savedFromBrowser", { when: at });
    case "share":
      return t("triage.sharedFromApp", { when: at });
    case "mcp":
      return t("triage.savedByAssistant", { when: at });
    default:
      return t("triage.imported", { when: at });
  }
}

/** The reason clause of a failed step: the storage codes have their own, everything else its error text. */
function stepReason(t: TFunction, error: unknown): string {
  return STORAGE_CODES.has(toCommandError(error).code) ? errorReason(t, error) : errorText(t, error);
}

async function loadInbox(): Promise<Bookmark[]> {
  const all: Bookmark[] = [];
  let after: unknown = null;
  do {
    const page = await api.getBookmarks({ onlyInbox: true }, { limit: PAGE, ...(after ? { after } : {}) });
    all.push(...page.items);
    after = page.next;
  } while (after);
  return all;
}

function SortingView() {
  const { t } = useTranslation();
  const navigation = useNavigation();
  const catalogue = useCatalogue();
  const notices = useNotices();
  const [queue, setQueue] = useState<Queue | null>(null);
  const [loadError, setLoadError] = useState<unknown>(null);
  const [starters, setStarters] = useState<ReadonlySet<number>>(new Set());
  const [suggestion, setSuggestion] = useState<Suggestion | null>(null);
  const [tagging, setTagging] = useState(false);
  const [tag, setTag] = useState("");
  const [editing, setEditing] = useState<number | null>(null);
  const [flash, setFlash] = useState<Flash | null>(null);
  const queueNow = useRef<Queue | null>(null);
  queueNow.current = queue;
  const change = (fn: (q: Queue) => Queue) =>
    setQueue((q) => {
      const next = q && fn(q);
      queueNow.current = next;
      return next;
    });

  const load = useCallback(() => {
    setLoadError(null);
    loadInbox().then(
      (items) => setQueue(newQueue(items)),
      (error: unknown) => setLoadError(error),
    );
    api.getStarterLinks().then(
      (ids) => setStarters(new Set(Array.isArray(ids) ? (ids as number[]) : [])),
      () => {},
    );
  }, []);
  useEffect(load, [load]);

  useEffect(() => {
    const one = (e: { kind: "created" | "updated" | "deleted"; id: number; bookmark: Bookmark | null }) =>
      change((q) => applyChange(q, e.kind, e.id, e.bookmark));
    const offs = [api.onBookmarkChanged(one), api.onBookmarksChanged((list) => list.forEach(one))];
    return () => offs.forEach((off) => off());
  }, []);

  const shown = queue ? current(queue) : null;
  const steps = queue?.steps.length ?? 0;
  const askSuggestion = useCallback((id: number) => {
    return api.suggestCollection(id).then(
      (answer) => {
        const s = (answer ?? null) as Suggestion | null;
        if (current(queueNow.current!)?.id === id) setSuggestion(s);
        return s;
      },
      () => null,
    );
  }, []);
  const shownId = shown?.id;
  useEffect(() => {
    setSuggestion(null);
    if (shownId !== undefined) void askSuggestion(shownId);
  }, [shownId, steps, askSuggestion]);

  const ordered = catalogue.collections;
  const numbered = shortcuts(ordered, suggestion?.collection_id ?? null);

  // Steps run one after another; a failure drops the ones that were waiting behind it.
  const chain = useRef<Promise<void>>(Promise.resolve());
  const generation = useRef(0);
  const flashTimer = useRef<ReturnType<typeof setTimeout>>(undefined);
  useEffect(() => () => clearTimeout(flashTimer.current), []);
  const showFlash = (way: Flash) => {
    setFlash(way);
    clearTimeout(flashTimer.current);
    flashTimer.current = setTimeout(() => setFlash(null), FLASH_MS);
  };

  type Work = (b: Bookmark) => Promise<{ bookmark: Bookmark | null; command: number | null; step: Omit<Step, "id" | "title" | "command"> } | null>;
  const failureText = (kind: StepKind, b: Bookmark, error: unknown, name: string) => {
    const reason = stepReason(t, error);
    if (kind === "trash") return t("triage.failedTrash", { reason, title: b.title });
    if (kind === "move") return t("triage.failedMove", { reason, name });
    if (kind === "keep") return t("triage.failedKeep", { reason, title: b.title });
    return t("triage.failedSave", { reason, title: b.title });
  };
  const runStep = (kind: StepKind, work: Work, name = "", target?: number) => {
    const mine = generation.current;
    chain.current = chain.current.then(async () => {
      if (mine !== generation.current) return;
      const q = queueNow.current;
      const b = target !== undefined ? (q?.items.get(target) ?? null) : q ? current(q) : null;
      if (!b) return;
      try {
        const done = await work(b);
        if (!done) return;
        change((q) => afterStep(q, { id: b.id, title: b.title, command: done.command, ...done.step }, done.bookmark));
        if (done.step.kind === "trash") showFlash("trash");
        else if (done.step.kind === "move") showFlash(done.step.collectionId !== b.collection_id ? "file" : "keep");
        else if (done.step.kind === "keep") showFlash("keep");
      } catch (error) {
        generation.current++;
        notices.notify({
          text: failureText(kind, b, error, name),
          alert: true,
          retry: () => runStep(kind, work, name, b.id),
        });
      }
    });
  };

  const keep = () =>
    runStep("keep", async (b) => {
      const done = await api.updateBookmark(b.id, {});
      return { ...done, step: { kind: "keep", collectionId: b.collection_id, movedOn: true } };
    });
  const trash = () =>
    runStep("trash", async (b) => {
      const done = await api.trashBookmark(b.id);
      return { ...done, step: { kind: "trash", collectionId: b.collection_id, movedOn: true } };
    });
  const fileInto = (collection: Collection) =>
    runStep(
      "move",
      async (b) => {
        const done = await api.updateBookmark(b.id, { collection_id: collection.id });
        return { ...done, step: { kind: "move", collectionId: collection.id, movedOn: true } };
      },
      collection.name,
    );
  const fileByNumber = (n: number) =>
    runStep("move", async (b) => {
      // The shortcut's number follows a fresh suggestion, so what the key files into is what it shows.
      const fresh = await askSuggestion(b.id);
      const target = shortcuts(catalogue.collections, fresh?.collection_id ?? null)[n - 1];
      if (!target) return null;
      const done = await api.updateBookmark(b.id, { collection_id: target.id });
      return { ...done, step: { kind: "move", collectionId: target.id, movedOn: true } };
    });
  const favorite = () =>
    runStep("favorite", async (b) => {
      const done = await api.updateBookmark(b.id, { is_favorite: !b.is_favorite });
      return { ...done, step: { kind: "favorite", collectionId: b.collection_id, movedOn: false } };
    });
  const addTag = (name: string) =>
    runStep("tag", async (b) => {
      const done = await api.updateBookmark(b.id, { tags: withTag(b.tags, name) });
      notices.say(t("triage.tagAdded", { name }));
      return { ...done, step: { kind: "tag", collectionId: b.collection_id, movedOn: false } };
    });

  const undo = () => {
    const q = queueNow.current;
    const last = q?.steps[q.steps.length - 1];
    if (!q || !last) return notices.say(t("undo.nothing"));
    if (last.command === null) return change((q) => afterUndo(q, false, []));
    api.undo(last.command).then(
      (outcome) => {
        const undone = outcome.outcome === "undone";
        change((q) => afterUndo(q, undone, outcome.bookmarks ?? []));
        if (undone && last.movedOn) notices.notify({ text: t("triage.backInQueue", { title: last.title }), long: true });
        else notices.say(undoNotice(t, outcome));
      },
      (error: unknown) => notices.say(errorText(t, error), true),
    );
  };

  const openEditor = () => {
    const b = queueNow.current && current(queueNow.current);
    if (b) setEditing(b.id);
  };
  const closeEditor = () => setEditing(null);
  // A save marks the bookmark sorted, so the queue moves past it; the editor's own notice offers its undo.
  const editorSaved = () => {
    if (editing !== null) change((q) => release(q, editing));
  };

  const open = () => {
    const b = queueNow.current && current(queueNow.current);
    if (b) void api.openUrl(b.url);
  };
  const finish = navigation.finishTriage;
  const exhausted = queue !== null && shown === null;

  const keys = { keep, trash, fileByNumber, favorite, undo, openEditor, closeEditor, open, finish, exhausted, tagging, editing, navigation };
  const keyState = useRef(keys);
  keyState.current = keys;
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (isComposing(event) || event.defaultPrevented) return;
      const s = keyState.current;
      if (event.key === "Escape" && s.editing !== null) {
        event.preventDefault();
        return s.closeEditor();
      }
      if (isEditable(event.target) || event.target instanceof HTMLSelectElement) return;
      if (s.tagging || s.editing !== null || s.navigation.nav.surface !== null || s.navigation.menuOpen) return;
      if (document.querySelector("[role=dialog], [role=menu]")) return;
      if (hasCtrl(event) && event.key.toLowerCase() === "z" && !event.shiftKey && !event.altKey) {
        event.preventDefault();
        return s.undo();
      }
      if (event.ctrlKey || event.metaKey || event.altKey) return;
      const onControl = event.target instanceof HTMLElement && event.target.closest("button, a, [role=button]") !== null;
      if ((event.key === "Enter" || event.key === " ") && onControl) return;
      const act = (fn: () => void) => {
        event.preventDefault();
        fn();
      };
      if (event.key === "Escape") return act(s.finish);
      if (s.exhausted) {
        if (event.key === "Enter") act(s.navigation.goToLibrary);
        else if (event.key.toLowerCase() === "z") act(s.undo);
        return;
      }
      const digit = /^(?:Digit|Numpad)([1-9])$/.exec(event.code)?.[1] ?? (/^[1-9]$/.test(event.key) ? event.key : null);
      if (digit) return act(() => s.fileByNumber(Number(digit)));
      switch (event.key) {
        case "ArrowRight":
        case "Enter":
          return act(s.keep);
        case "ArrowLeft":
          return act(s.trash);
        case " ":
          return act(s.open);
      }
      switch (event.key.toLowerCase()) {
        case "f":
          return act(s.favorite);
        case "t":
          return act(() => setTagging(true));
        case "e":
          return act(s.openEditor);
        case "z":
          return act(s.undo);
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  const p = queue ? progress(queue) : { current: 0, total: 0 };
  const suggested = suggestion ? ordered.find((c) => c.id === suggestion.collection_id) : undefined;
  const editingBookmark = editing !== null ? queue?.items.get(editing) : undefined;

  return (
    <section className="relative flex min-h-0 flex-1 flex-col" data-testid="sorting-view">
      <header className="flex items-center gap-3 border-b border-line px-5 py-3">
        <h1 className="text-lg font-semibold">{t("triage.title")}</h1>
        {queue && queue.ids.length > 0 && (
          <span className="text-sm text-muted" data-testid="sorting-progress">
            {t("triage.progress", p)}
          </span>
        )}
        {queue && queue.fresh > 0 && (
          <span className="rounded-full bg-secondary px-2 py-0.5 text-sm" data-testid="sorting-fresh">
            {t("triage.fresh", { count: queue.fresh })}
          </span>
        )}
        <span className="flex-1" />
        <button type="button" className={BUTTON} onClick={finish} data-testid="sorting-finish">
          {t("triage.finish")}
        </button>
      </header>
      <div className="flex min-h-0 flex-1">
        <div className="min-h-0 flex-1 overflow-y-auto px-5 py-6">
          {loadError !== null ? (
            <div role="alert" className="flex items-center gap-3 text-sm" data-testid="sorting-error">
              <span>{errorText(t, loadError)}</span>
              <button type="button" className="underline" onClick={load}>
                {t("common.retry")}
              </button>
            </div>
          ) : !queue ? (
            <p className="text-sm text-muted">{t("triage.loading")}</p>
          ) : !shown ? (
            <div className="mx-auto max-w-xl text-center" data-testid="sorting-done">
              <p className="text-lg font-semibold">{t("triage.doneTitle")}</p>
              <p className="mt-1 text-sm text-muted">{t("triage.doneText")}</p>
              <button type="button" className={`${PRIMARY} mt-4`} onClick={navigation.goToLibrary} data-testid="sorting-library">
                {t("triage.backToLibrary")}
              </button>
            </div>
          ) : (
            <article
              className="mx-auto flex max-w-xl flex-col gap-3 rounded-2xl border border-line bg-card p-5"
              data-testid="sorting-card"
              data-id={shown.id}
              data-flash={flash ?? ""}
            >
              <h2 className="text-lg font-semibold" data-testid="sorting-title">
                {shown.title}
              </h2>
              <a
                href={shown.url}
                className="truncate text-sm text-accent"
                onClick={(event) => {
                  event.preventDefault();
                  void api.openUrl(shown.url);
                }}
              >
                {shownAddress(shown.url)}
              </a>
              {shown.description && <p className="text-sm text-muted">{shown.description}</p>}
              <p className="text-sm text-muted" data-testid="sorting-origin">
                {originLine(t, shown, starters.has(shown.id))}
              </p>
              {(shown.tags ?? []).length > 0 && <p className="text-sm">{(shown.tags ?? []).map((tag) => `#${tag}`).join(" ")}</p>}
              <div className="flex flex-wrap gap-2">
                <button type="button" className={PRIMARY} onClick={keep} data-testid="sorting-keep">
                  {t("triage.keep")}
                </button>
                <button type="button" className={BUTTON} onClick={trash} data-testid="sorting-trash">
                  {t("triage.trash")}
                </button>
                <button type="button" className={BUTTON} onClick={favorite} aria-pressed={shown.is_favorite} data-testid="sorting-favorite">
                  {t(shown.is_favorite ? "triage.unfavorite" : "triage.favorite")}
                </button>
                <button type="button" className={BUTTON} onClick={() => setTagging(true)} data-testid="sorting-tag">
                  {t("triage.tag")}
                </button>
                <button type="button" className={BUTTON} onClick={openEditor} data-testid="sorting-edit">
                  {t("triage.edit")}
                </button>
                <button type="button" className={BUTTON} onClick={open}>
                  {t("common.open")}
                </button>
                <button type="button" className={BUTTON} onClick={undo} data-testid="sorting-undo">
                  {t("notice.undo")}
                </button>
              </div>
              {tagging && (
                <input
                  autoFocus
                  className={FIELD}
                  value={tag}
                  placeholder={t("triage.tagPlaceholder")}
                  aria-label={t("triage.tag")}
                  data-testid="sorting-tag-field"
                  onChange={(event) => setTag(event.target.value)}
                  onKeyDown={(event) => {
                    if (event.key === "Escape") {
                      event.stopPropagation();
                      setTagging(false);
                      setTag("");
                    }
                    if (event.key !== "Enter") return;
                    event.preventDefault();
                    const name = tag.trim();
                    if (name !== "") addTag(name);
                    setTag("");
                    setTagging(false);
                  }}
                  onBlur={() => setTagging(false)}
                />
              )}
              {numbered.length > 0 && (
                <div className="flex flex-col gap-2 border-t border-line pt-3">
                  <p className="text-sm text-muted">{t("triage.fileHint")}</p>
                  <ol className="flex flex-wrap gap-2" data-testid="sorting-shortcuts">
                    {numbered.map((c, index) => (
                      <li key={c.id}>
                        <button
                          type="button"
                          className={BUTTON}
                          onClick={() => fileInto(c)}
                          data-collection={c.id}
                          title={c === suggested && suggestion ? t("triage.suggestedWhy", { domain: shown.domain, name: c.name, count: suggestion.count, filed: suggestion.filed }) : undefined}
                        >
                          <span className="mr-1 opacity-60">{index + 1}</span>
                          {c.name}
                          {c === suggested && <span className="ml-1 text-accent" data-testid="sorting-suggested">{t("triage.suggested")}</span>}
                        </button>
                      </li>
                    ))}
                  </ol>
                  {ordered.length > numbered.length && (
                    <select
                      className={FIELD}
                      aria-label={t("triage.otherCollection")}
                      value=""
                      onChange={(event) => {
                        const chosen = ordered.find((c) => c.id === Number(event.target.value));
                        if (chosen) fileInto(chosen);
                      }}
                    >
                      <option value="">{t("triage.otherCollection")}</option>
                      {ordered.map((c) => (
                        <option key={c.id} value={c.id}>
                          {c.name}
                        </option>
                      ))}
                    </select>
                  )}
                </div>
              )}
              <p className="text-xs text-muted">{t("triage.keys")}</p>
            </article>
          )}
        </div>
        {editingBookmark && <EditorPane key={editingBookmark.id} bookmark={editingBookmark} onClose={closeEditor} onSaved={editorSaved} />}
      </div>
    </section>
  );
}

registerSortingView(SortingView);
