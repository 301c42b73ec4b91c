// The list-file dialog: a shared list read from a file or downloaded from a link, shown against
// the library, applied with the chosen options and reported. Only one is open at a time; while it
// is, the program is told so and a further list handed over is turned away with a notice.
import { useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { api } from "../../ipc/client";
import { facts } from "../../ipc/facts";
import type { ImportListReport, ListDownloadOutcome, ListDownloadProgress, ListFileOutcome, ListPreview, ListPreviewGroup, ListPreviewOutcome } from "../../ipc/programRecords";
import { serves } from "../../ipc/serving";
import { errorText } from "../../i18n/errors";
import { useCatalogue } from "../../shell/catalogueContext";
import { useNavigation } from "../../shell/navigationContext";
import { openRequests } from "../../shell/slot";
import { registerSurface, surfaceAvailable, type SurfaceProps } from "../../shell/surfaces";
import { BUTTON, Modal, PRIMARY } from "../../widgets/Modal";
import { takeListSource, type ListSource } from "./listHandoff";

type Refusal = "not_a_list" | "too_big" | "empty" | "unreadable";
type DownloadFailure = Exclude<ListDownloadOutcome["outcome"], "done" | "cancelled" | "not_a_list">;

type Step =
  | { step: "reading" }
  | { step: "ask"; url: string }
  | { step: "downloading"; url: string; received: number; total: number | null }
  | { step: "failed"; url: string; reason: DownloadFailure; status: number | null }
  | { step: "newer" }
  | { step: "otherApp"; app: string }
  | { step: "notList"; reason: Refusal }
  | { step: "preview"; text: string; preview: ListPreview }
  | { step: "importing"; done: number; total: number }
  | { step: "report"; report: ImportListReport };

type Place = "existing" | "new" | "chosen" | "none" | "noTags";

const GROUP_MOST = 8;
const GROUP_SHOWN = 5;

/** The other application's name as the dialog says it: the maker's word and the app's token. */
export function otherAppName(app: string): string {
  const word = app.replace(/[^\p{L}\p{N}]/gu, "").slice(0, 24);
  return `Tessaly ${word.charAt(0).toUpperCase()}${word.slice(1)}`;
}

function Group({ group, leftOut, toggle }: { group: ListPreviewGroup; leftOut: Set<string>; toggle(url: string): void }) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const shown = group.items.length > GROUP_MOST && !open ? group.items.slice(0, GROUP_SHOWN) : group.items;
  return (
    <li className="mt-2" data-testid="list-group">
      {group.name && <p className="text-sm font-medium">{group.name}</p>}
      <ul className="text-sm">
        {shown.map((item) => (
          <li key={`${item.kind}:${item.url}`} className="flex items-center gap-2" data-testid="list-item" data-status={item.status}>
            {item.kind === "link" && item.status === "new" ? (
              <input type="checkbox" aria-label={item.title ?? item.host} checked={!leftOut.has(item.url)} onChange={() => toggle(item.url)} />
            ) : (
              <span className="w-[13px]" aria-hidden />
            )}
            <span className="min-w-0 flex-1 truncate">{item.title ?? item.host}</span>
            <span className="shrink-0 text-xs text-muted">{item.status === "new" ? item.host : t(`lists.status_${item.status}`)}</span>
          </li>
        ))}
      </ul>
      {shown.length < group.items.length && (
        <button type="button" className="text-xs text-accent underline" onClick={() => setOpen(true)}>
          {t("lists.more", { count: group.items.length - shown.length })}
        </button>
      )}
    </li>
  );
}

function ListFileDialog({ close }: SurfaceProps) {
  const { t } = useTranslation();
  const navigation = useNavigation();
  const catalogue = useCatalogue();
  const source = useRef<ListSource | null>(takeListSource());
  const [step, setStep] = useState<Step>(() => (source.current?.kind === "url" ? { step: "ask", url: source.current.url } : { step: "reading" }));
  const [error, setError] = useState("");
  const [place, setPlace] = useState<Place>("new");
  const [chosen, setChosen] = useState<number | null>(null);
  const [toInbox, setToInbox] = useState(false);
  const [leftOut, setLeftOut] = useState<Set<string>>(new Set());
  const [follow, setFollow] = useState<Set<string>>(new Set());
  const ticket = useRef<number | null>(null);
  const busy = step.step === "importing" || step.step === "reading";

  // The program learns that the dialog is open; the slot stays taken until it closes.
  useEffect(() => {
    openRequests.markBusy();
    const tell = facts.insideProgram && serves("set_list_open");
    if (tell) api.setListOpen(true).catch(() => {});
    return () => {
      if (tell) api.setListOpen(false).catch(() => {});
      if (ticket.current !== null) api.cancelListDownload(ticket.current).catch(() => {});
      openRequests.release();
    };
  }, []);

  const previewText = async (text: string, from: string) => {
    const outcome = (await api.previewList(text, from)) as ListPreviewOutcome;
    switch (outcome.outcome) {
      case "ready": {
        const p = outcome.preview;
        setPlace(p.existing_collection ? "existing" : "new");
        setFollow(new Set());
        setLeftOut(new Set());
        return setStep({ step: "preview", text, preview: p });
      }
      case "needs_newer_app":
        return setStep({ step: "newer" });
      case "other_app":
        return setStep({ step: "otherApp", app: outcome.app });
      default:
        return setStep({ step: "notList", reason: outcome.outcome });
    }
  };

  const guarded = (work: () => Promise<void>) => {
    setError("");
    work().catch((e: unknown) => setError(errorText(t, e)));
  };

  useEffect(() => {
    const from = source.current;
    if (!from || from.kind === "url") return;
    guarded(async () => {
      if (from.kind === "text") return previewText(from.text, from.name);
      const read = (await api.readListFile(from.path)) as ListFileOutcome;
      if (read.outcome !== "read") return setStep({ step: "notList", reason: read.outcome });
      await previewText(read.text, read.name);
    });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const download = (url: string) =>
    guarded(async () => {
      const mine = (await api.nextListTicket()) as number;
      ticket.current = mine;
      setStep({ step: "downloading", url, received: 0, total: null });
      const off = api.onListDownloadProgress((payload) => {
        const p = payload as ListDownloadProgress;
        if (p.ticket !== mine) return;
        setStep((s) => (s.step === "downloading" ? { ...s, received: p.received, total: p.total } : s));
      });
      try {
        const outcome = (await api.downloadList(url, mine)) as ListDownloadOutcome;
        if (ticket.current !== mine) return;
        ticket.current = null;
        if (outcome.outcome === "done") return await previewText(outcome.text, outcome.url);
        if (outcome.outcome === "cancelled") return close();
        if (outcome.outcome === "not_a_list") return setStep({ step: "notList", reason: "not_a_list" });
        setStep({ step: "failed", url, reason: outcome.outcome, status: outcome.outcome === "status" ? outcome.status : null });
      } finally {
        off();
      }
    });

  const cancelDownload = () => {
    if (ticket.current !== null) api.cancelListDownload(ticket.current).catch(() => {});
  };

  const run = (text: string, preview: ListPreview) =>
    guarded(async () => {
      const collection =
        place === "existing" && preview.existing_collection
          ? { kind: "existing", id: preview.existing_collection.id }
          : place === "chosen" && chosen !== null
            ? { kind: "existing", id: chosen }
            : place === "new"
              ? { kind: "new", name: preview.meta.title }
              : { kind: "none" };
      const options = {
        collection,
        to_inbox: toInbox,
        sections_as_tags: place !== "noTags",
        existing_links: "leave",
        follow_feeds: [...follow],
        leave_out: [...leftOut],
      };
      const total = preview.new_links - leftOut.size + follow.size;
      setStep({ step: "importing", done: 0, total });
      const off = api.onImportProgress((payload) => {
        const { done, total: all } = (payload ?? {}) as { done?: number; total?: number };
        setStep((s) => (s.step === "importing" ? { ...s, done: done ?? s.done, total: all ?? s.total } : s));
      });
      try {
        const report = (await api.importList(text, options)) as ImportListReport;
        catalogue.refreshLibrary();
        setStep({ step: "report", report });
      } catch (e) {
        setStep({ step: "preview", text, preview });
        throw e;
      } finally {
        off();
      }
    });

  const checkUpdates = () => {
    if (surfaceAvailable("update")) navigation.setSurface("update");
    else {
      close();
      navigation.openSettings();
    }
  };

  const title = step.step === "preview" ? step.preview.meta.title : t("lists.title");
  return (
    <Modal label={title} busy={busy} onClose={close} testId="list-dialog" width="w-[560px]">
      <div data-state={step.step}>
        <h2 className="text-lg font-semibold" data-testid="list-title">{title}</h2>
        {step.step === "reading" && <p className="mt-4 text-sm text-muted">{t("lists.reading")}</p>}
        {step.step === "ask" && (
          <div className="mt-4 text-sm">
            <p>{t("lists.ask")}</p>
            <p className="mt-1 break-all font-medium" data-testid="list-url">{step.url}</p>
            <p className="mt-2 text-muted">{t("lists.askNote")}</p>
          </div>
        )}
        {step.step === "downloading" && (
          <div className="mt-4 text-sm" data-testid="list-downloading">
            <p>{t("lists.downloading", { url: step.url })}</p>
            <progress className="mt-2 w-full" max={step.total ?? undefined} value={step.total ? step.received : undefined} />
          </div>
        )}
        {step.step === "failed" && (
          <p role="alert" className="mt-4 text-sm text-danger" data-testid="list-failed">
            {t("lists.downloadFailed", { reason: t(`lists.reason_${step.reason}`, { status: step.status }) })}
          </p>
        )}
        {step.step === "newer" && (
          <div className="mt-4 text-sm" data-testid="list-newer">
            <p className="font-medium">{t("lists.needsNewer")}</p>
            <p className="mt-1 text-muted">{t("lists.needsNewerText")}</p>
          </div>
        )}
        {step.step === "otherApp" && (
          <div className="mt-4 text-sm" data-testid="list-other-app">
            <p className="font-medium">{t("lists.otherApp")}</p>
            <p className="mt-1 text-muted">{t("lists.otherAppText", { app: otherAppName(step.app) })}</p>
          </div>
        )}
        {step.step === "notList" && (
          <p role="alert" className="mt-4 text-sm" data-testid="list-not-list">
            {t(`lists.notList_${step.reason}`)}
          </p>
        )}
        {step.step === "preview" && (
          <Preview
            preview={step.preview}
            leftOut={leftOut}
            toggle={(url) => setLeftOut((s) => (s.has(url) ? new Set([...s].filter((u) => u !== url)) : new Set([...s, url])))}
            follow={follow}
            setFollow={setFollow}
            place={place}
            setPlace={setPlace}
            chosen={chosen}
            setChosen={setChosen}
            toInbox={toInbox}
            setToInbox={setToInbox}
          />
        )}
        {step.step === "importing" && (
          <div className="mt-4" data-testid="list-importing">
            <p className="font-medium">{t("lists.importing")}</p>
            <progress className="mt-2 w-full" max={Math.max(step.total, 1)} value={step.done} />
            <p className="text-sm text-muted">{t("import.progress", { done: step.done, total: step.total })}</p>
          </div>
        )}
        {step.step === "report" && <Report report={step.report} close={close} />}
        {error && (
          <p role="alert" className="mt-3 text-sm text-danger" data-testid="list-error">
            {error}
          </p>
        )}
        <div className="mt-5 flex justify-end gap-2">
          {step.step === "downloading" ? (
            <button type="button" className={BUTTON} data-testid="list-cancel-download" onClick={cancelDownload}>
              {t("common.cancel")}
            </button>
          ) : (
            step.step !== "importing" &&
            step.step !== "report" && (
              <button type="button" className={BUTTON} onClick={close} disabled={busy}>
                {t(step.step === "preview" || step.step === "ask" ? "common.cancel" : "common.close")}
              </button>
            )
          )}
          {step.step === "ask" && (
            <button type="button" className={PRIMARY} data-testid="list-download" onClick={() => download(step.url)}>
              {t("lists.download")}
            </button>
          )}
          {step.step === "failed" && (
            <button type="button" className={PRIMARY} data-testid="list-retry" onClick={() => download(step.url)}>
              {t("common.retry")}
            </button>
          )}
          {step.step === "newer" && (
            <button type="button" className={PRIMARY} onClick={checkUpdates}>
              {t("lists.checkUpdates")}
            </button>
          )}
          {step.step === "preview" && (
            <button
              type="button"
              className={PRIMARY}
              data-testid="list-import"
              disabled={step.preview.new_links - leftOut.size + follow.size === 0 || (place === "chosen" && chosen === null)}
              onClick={() => run(step.text, step.preview)}
            >
              {t("lists.import")}
            </button>
          )}
          {step.step === "report" && (
            <button type="button" className={PRIMARY} onClick={close}>
              {t("common.done")}
            </button>
          )}
        </div>
      </div>
    </Modal>
  );
}

interface PreviewProps {
  preview: ListPreview;
  leftOut: Set<string>;
  toggle(url: string): void;
  follow: Set<string>;
  setFollow(follow: Set<string>): void;
  place: Place;
  setPlace(place: Place): void;
  chosen: number | null;
  setChosen(id: number | null): void;
  toInbox: boolean;
  setToInbox(value: boolean): void;
}

function Preview(props: PreviewProps) {
  const { preview: p, place, setPlace } = props;
  const { t } = useTranslation();
  const catalogue = useCatalogue();
  const skipped = p.not_web + p.invalid + p.skipped_items;
  const places: { value: Place; label: string }[] = [
    p.existing_collection
      ? { value: "existing", label: t("lists.collectionExists", { name: p.existing_collection.name }) }
      : { value: "new", label: t("lists.collectionNew", { name: p.meta.title }) },
    { value: "chosen", label: t("lists.chosenCollection") },
    { value: "none", label: t("lists.noCollection") },
    ...(p.sections > 0 ? [{ value: "noTags" as const, label: t("lists.noSectionTags") }] : []),
  ];
  const counts = useMemo(
    () =>
      [
        t("lists.countNew", { count: p.new_links }),
        p.already_saved > 0 && t("lists.countSaved", { count: p.already_saved }),
        p.in_trash > 0 && t("lists.inTrash", { count: p.in_trash }),
        p.repeated > 0 && t("lists.repeated", { count: p.repeated }),
        skipped > 0 && t("lists.skipped", { count: skipped }),
      ].filter(Boolean),
    [p, skipped, t],
  );
  return (
    <div className="mt-2 text-sm" data-testid="list-preview">
      {p.meta.author_name && <p className="text-muted">{t("lists.by", { name: p.meta.author_name })}</p>}
      {p.meta.description && <p className="mt-1 line-clamp-3">{p.meta.description}</p>}
      {p.source && <p className="mt-1 truncate text-xs text-muted">{p.source}</p>}
      <p className="mt-2 font-medium" data-testid="list-counts">{counts.join(" · ")}</p>
      <ul className="mt-1 max-h-56 overflow-auto">
        {p.groups.map((group, index) => (
          <Group key={index} group={group} leftOut={props.leftOut} toggle={props.toggle} />
        ))}
      </ul>
      {p.new_feeds.length > 0 && (
        <fieldset className="mt-3">
          <label className="flex items-center gap-1.5 font-medium">
            <input
              type="checkbox"
              data-testid="list-follow-all"
              checked={props.follow.size === p.new_feeds.length}
              onChange={(e) => props.setFollow(new Set(e.target.checked ? p.new_feeds.map((f) => f.url) : []))}
            />
            {t("lists.followAll", { count: p.new_feeds.length })}
          </label>
          <ul className="ml-5 text-xs">
            {p.new_feeds.map((feed) => (
              <li key={feed.url}>
                <label className="flex items-center gap-1.5">
                  <input
                    type="checkbox"
                    checked={props.follow.has(feed.url)}
                    onChange={() => {
                      const next = new Set(props.follow);
                      if (!next.delete(feed.url)) next.add(feed.url);
                      props.setFollow(next);
                    }}
                  />
                  {feed.title ?? feed.url}
                </label>
              </li>
            ))}
          </ul>
        </fieldset>
      )}
      <fieldset className="mt-3">
        <legend className="font-medium">{t("lists.putInto")}</legend>
        {places.map((option) => (
          <label key={option.value} className="mt-1 flex items-center gap-1.5">
            <input type="radio" name="list-place" data-place={option.value} checked={place === option.value} onChange={() => setPlace(option.value)} />
            {option.label}
            {option.value === "chosen" && place === "chosen" && (
              <select
                aria-label={t("lists.chosenCollection")}
                data-testid="list-chosen"
                className="ml-1 rounded-md bg-well px-1.5 py-0.5"
                value={props.chosen ?? ""}
                onChange={(e) => props.setChosen(e.target.value === "" ? null : Number(e.target.value))}
              >
                <option value="" disabled>
                  {t("lists.chooseCollection")}
                </option>
                {catalogue.collections.map((c) => (
                  <option key={c.id} value={c.id}>
                    {c.name}
                  </option>
                ))}
              </select>
            )}
          </label>
        ))}
      </fieldset>
      <label className="mt-3 flex items-center gap-1.5">
        <input type="checkbox" data-testid="list-to-inbox" checked={props.toInbox} onChange={(e) => props.setToInbox(e.target.checked)} />
        {t("lists.toInbox")}
      </label>
    </div>
  );
}

function Report({ report, close }: { report: ImportListReport; close(): void }) {
  const { t } = useTranslation();
  const navigation = useNavigation();
  const skipped = report.not_web + report.invalid + report.skipped_items;
  const rows: [string, number, string][] = [
    [t("import.added"), report.added, "added"],
    [t("import.existing"), report.already_saved, "existing"],
    ...(report.in_trash > 0 ? [[t("import.inTrash"), report.in_trash, "in-trash"] as [string, number, string]] : []),
  ];
  return (
    <div className="mt-4 text-sm" data-testid="list-report">
      <p className="text-md font-medium" data-testid="list-headline">{t("lists.imported", { count: report.added })}</p>
      <dl className="mt-3 space-y-1">
        {rows.map(([label, value, id]) => (
          <div key={id} className="flex justify-between gap-4" data-testid={`list-report-${id}`}>
            <dt className="text-muted">{label}</dt>
            <dd className="font-medium tabular-nums">{value.toLocaleString()}</dd>
          </div>
        ))}
      </dl>
      {report.repeated > 0 && <p className="mt-1 text-muted">{t("lists.reportRepeated", { count: report.repeated })}</p>}
      {skipped > 0 && <p className="mt-1 text-muted">{t("lists.reportSkipped", { count: skipped })}</p>}
      {report.feeds_followed > 0 && <p className="mt-1">{t("lists.reportFeeds", { count: report.feeds_followed })}</p>}
      {report.collection_id !== null && (
        <button
          type="button"
          className="mt-3 text-accent underline"
          data-testid="list-show-collection"
          onClick={() => {
            close();
            navigation.navigate({ collectionId: report.collection_id });
          }}
        >
          {t("lists.showCollection")}
        </button>
      )}
    </div>
  );
}

if (serves("preview_list", "import_list", "read_list_file", "download_list", "next_list_ticket", "cancel_list_download"))
  registerSurface("listFile", ListFileDialog);
