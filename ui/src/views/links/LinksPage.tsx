// The link-check page: a run that opens every bookmark's address once, its progress, and the
// bookmarks that are gone, moved or could not be checked, with what can be done about each group.
import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import type { TFunction } from "i18next";
import { api } from "../../ipc/client";
import type { LinkCheckProgress, LinkCheckReport, LinkCheckResult } from "../../ipc/records";
import { errorReason, errorText } from "../../i18n/errors";
import { currentLanguage } from "../../i18n";
import { dayOf, shortDate, shortTime } from "../../lib/days";
import { afterFirstAsk } from "../../lib/soon";
import { shownAddress } from "../../library/links";
import { useCatalogue } from "../../shell/catalogueContext";
import { useNotices } from "../../shell/notices";
import { WRITE_RELOAD_MS } from "../../shell/useLinkCheckWatch";
import { bulkFailure, bulkSuccess } from "../library/bulk";
import { undoFor } from "../library/undo";
import { BUTTON, PRIMARY } from "../../widgets/Modal";

export const RELOAD_MS = 150;
const FIRST_SHOWN = 3;
const SOON_S = 60;
const GROUPS = ["gone", "moved", "failed"] as const;
type Group = (typeof GROUPS)[number];

function finishedWhen(t: TFunction, at: string): string {
  const language = currentLanguage();
  return dayOf(at) === "today" ? t("links.todayAt", { time: shortTime(language, at) }) : t("links.onDate", { date: shortDate(language, at) });
}

/** "Checked: n today at 14:05 · open: m · local: k". */
export function summaryText(t: TFunction, report: LinkCheckReport): string {
  const parts = [t("links.checked", { count: report.library - report.unchecked, when: report.finished_at ? finishedWhen(t, report.finished_at) : "" }).trim()];
  parts.push(t("links.open", { count: report.open }));
  if (report.local > 0) parts.push(t("links.local", { count: report.local }));
  return parts.join(" · ");
}

function resultLine(t: TFunction, group: Group, r: LinkCheckResult): string {
  if (group === "moved" && r.target) return t("links.movedTo", { address: shownAddress(r.target) });
  if (r.reason && r.reason !== "status") return t(`links.reason_${r.reason}`);
  return r.status !== null ? t("links.status", { status: r.status }) : t("links.reason_network");
}

function hostOf(address: string | null): string {
  try {
    return address ? new URL(address).hostname.replace(/^www\./, "") : "";
  } catch {
    return "";
  }
}

export function LinksPage() {
  const { t } = useTranslation();
  const catalogue = useCatalogue();
  const notices = useNotices();
  const [report, setReport] = useState<LinkCheckReport | null>(null);
  const [opened, setOpened] = useState<ReadonlySet<Group>>(new Set());
  const [busy, setBusy] = useState(false);
  const asked = useRef(0);

  // The count of links to look at (in the sidebar and the More menu) follows what this page lists.
  const shownProblems = useRef(catalogue.counts.links);
  shownProblems.current = catalogue.counts.links;
  const { refreshLibrary } = catalogue;
  const load = useCallback(() => {
    const mine = ++asked.current;
    api.getLinkCheck().then(
      (answer) => {
        if (mine !== asked.current) return;
        const next = answer as LinkCheckReport;
        setReport(next);
        if (next.gone.length + next.moved.length !== shownProblems.current) refreshLibrary();
      },
      (error: unknown) => mine === asked.current && notices.say(errorText(t, error), true),
    );
  }, [notices, t, refreshLibrary]);

  useEffect(() => {
    load();
    const soon = afterFirstAsk(load, RELOAD_MS);
    const written = afterFirstAsk(load, WRITE_RELOAD_MS);
    let running = false;
    const offs = [
      api.onBookmarkChanged(soon.ask),
      api.onBookmarksChanged(soon.ask),
      api.onLibraryInvalidated(soon.ask),
      api.onLinkCheck((payload: unknown) => {
        const progress = payload as LinkCheckProgress;
        setReport((r) => r && { ...r, state: progress.state, done: progress.done, total: progress.total, eta_seconds: progress.eta_seconds });
        if (progress.error) notices.say(t("links.writeFailed", { reason: progress.error }), true);
        if (progress.state === "running") {
          running = true;
          if (progress.written) written.ask();
        } else if (running) {
          running = false;
          written.cancel();
          soon.ask();
        }
      }),
    ];
    return () => {
      soon.cancel();
      written.cancel();
      offs.forEach((off) => off());
    };
  }, [load, notices, t]);

  const start = (ids: number[] | null, resume: boolean) => {
    // Shown as running at once; the first event brings the estimate.
    setReport((r) => r && { ...r, state: "running", eta_seconds: null, done: resume ? r.done : 0, total: resume ? r.total : (ids?.length ?? r.library) });
    api.startLinkCheck(ids, resume).then(
      () => {},
      (error: unknown) => {
        notices.say(errorText(t, error), true);
        load();
      },
    );
  };
  const stop = () => void api.stopLinkCheck().then(() => {}, (error: unknown) => notices.say(errorText(t, error), true));

  const afterChange = () => {
    setBusy(false);
    load();
    catalogue.refreshLibrary();
  };
  const trashAll = (ids: number[]) => {
    setBusy(true);
    api.bulkUpdate(ids, { action: "trash" }).then(
      (answer) => {
        afterChange();
        notices.say(bulkSuccess(t, { action: "trash" }, ids.length), false, undoFor(notices, t, answer));
      },
      (error: unknown) => {
        afterChange();
        notices.say(bulkFailure(t, { action: "trash" }, ids.length, errorReason(t, error)), true);
      },
    );
  };
  const replaceAll = (results: LinkCheckResult[]) => {
    const ids = results.filter((r) => !r.conflict).map((r) => r.bookmark.id);
    setBusy(true);
    api.replaceAddresses(ids).then(
      (answer) => {
        afterChange();
        const a = (answer ?? {}) as { replaced?: number; skipped?: number; address?: string | null };
        const replaced = a.replaced ?? 0;
        const skipped = a.skipped ?? 0;
        const undo = undoFor(notices, t, answer);
        if (replaced === 0) return notices.say(t("links.notReplaced"), true);
        if (replaced === 1 && skipped === 0) return notices.say(t("links.replacedOne", { host: hostOf(a.address ?? null) }), false, undo);
        if (skipped > 0) return notices.say(t("links.replacedSome", { replaced, skipped }), false, undo);
        notices.say(t("links.replacedMany", { count: replaced }), false, undo);
      },
      (error: unknown) => {
        afterChange();
        notices.say(t("links.replaceFailed", { reason: errorReason(t, error) }), true);
      },
    );
  };

  const groupAction = (group: Group, results: LinkCheckResult[]) => {
    const ids = results.map((r) => r.bookmark.id);
    if (group === "gone")
      return (
        <button type="button" className={BUTTON} disabled={busy} onClick={() => trashAll(ids)} data-testid="links-trash-all">
          {t("links.trashAll")}
        </button>
      );
    if (group === "moved")
      return (
        <button
          type="button"
          className={BUTTON}
          disabled={busy || results.every((r) => r.conflict)}
          onClick={() => replaceAll(results)}
          data-testid="links-replace-all"
        >
          {t("links.replaceAll")}
        </button>
      );
    return (
      <button type="button" className={BUTTON} disabled={busy || report?.state === "running"} onClick={() => start(ids, false)} data-testid="links-check-failed">
        {t("links.checkAgain")}
      </button>
    );
  };

  const r = report;
  const hasResults = !!r && GROUPS.some((g) => r[g].length > 0);
  // Before any check: nothing checked yet, so nothing can be said about the links.
  const fresh = !!r && r.finished_at === null && r.library - r.unchecked === 0 && !hasResults && r.state === "idle";
  return (
    <section className="flex-1 overflow-auto p-6" data-testid="links-page" data-state={r?.state ?? ""}>
      <h1 className="text-xl font-semibold">{t("links.title")}</h1>
      {!r ? (
        <p className="mt-6 text-sm text-muted">{t("links.loading")}</p>
      ) : (
        <>
          <div className="mt-4 rounded-2xl border border-line bg-card p-4" data-testid="links-run">
            {r.state === "running" ? (
              <div className="flex flex-col gap-2">
                <div className="flex items-center gap-3">
                  <span className="flex-1 font-medium" data-testid="links-running">
                    {/* Every link was counted at its first check: what goes on now is the second try. */}
                    {r.total > 0 && r.done >= r.total ? t("links.retrying", { total: r.total }) : t("links.running", { done: r.done, total: r.total })}
                  </span>
                  {r.eta_seconds !== null && (
                    <span className="text-sm text-muted" data-testid="links-eta">
                      {r.eta_seconds < SOON_S ? t("links.etaSoon") : t("links.eta", { minutes: Math.round(r.eta_seconds / 60) })}
                    </span>
                  )}
                  <button type="button" className={BUTTON} onClick={stop} data-testid="links-stop">
                    {t("links.stop")}
                  </button>
                </div>
                <progress className="w-full" max={Math.max(r.total, 1)} value={r.done} />
              </div>
            ) : r.state === "stopped" ? (
              <div className="flex items-center gap-3">
                <span className="flex-1">{t("links.stopped", { done: r.done, total: r.total })}</span>
                <button type="button" className={PRIMARY} onClick={() => start(null, true)} data-testid="links-continue">
                  {t("links.continue")}
                </button>
              </div>
            ) : r.state === "offline" ? (
              <div role="alert" className="flex items-center gap-3">
                <span className="flex-1">{t("links.offline")}</span>
                <button type="button" className={PRIMARY} onClick={() => start(null, true)} data-testid="links-retry">
                  {t("common.retry")}
                </button>
              </div>
            ) : fresh ? (
              <div data-testid="links-intro">
                <p className="text-md font-medium">{t("links.introTitle")}</p>
                <p className="mt-1 text-sm" data-testid="links-never-checked">
                  {t("links.neverChecked")}
                </p>
                <p className="mt-1 text-sm">{t("links.introText", { count: r.library })}</p>
                <p className="mt-1 text-xs text-muted">{t("links.introSmall", { count: r.library })}</p>
                <button type="button" className={`${PRIMARY} mt-3`} disabled={r.library === 0} onClick={() => start(null, false)} data-testid="links-start">
                  {t("links.start")}
                </button>
              </div>
            ) : (
              <div className="flex items-center gap-3" data-testid="links-finished">
                <span className="flex-1">
                  {!hasResults && r.finished_at !== null && <span className="block font-medium">{t("links.allOpenTitle")}</span>}
                  <span className="text-sm text-muted" data-testid="links-summary">
                    {summaryText(t, r)}
                  </span>
                </span>
                <button type="button" className={BUTTON} onClick={() => start(null, false)} data-testid="links-check-again">
                  {t("links.checkAgain")}
                </button>
              </div>
            )}
          </div>
          {GROUPS.filter((g) => r[g].length > 0).map((g) => {
            const results = r[g];
            const shown = opened.has(g) ? results : results.slice(0, FIRST_SHOWN);
            return (
              <section key={g} className="mt-4 rounded-2xl border border-line bg-card p-4" data-testid={`links-group-${g}`}>
                <header className="flex items-center gap-3">
                  <h2 className="flex-1 font-semibold">{t(`links.group_${g}`)}</h2>
                  <span className="text-sm text-muted">{t("links.bookmarks", { count: results.length })}</span>
                  {groupAction(g, results)}
                </header>
                <ul className="mt-2 flex flex-col gap-1">
                  {shown.map((res) => (
                    <li key={res.bookmark.id} className="text-sm" data-id={res.bookmark.id} data-testid="links-entry">
                      <span className="block truncate font-medium">{res.bookmark.title}</span>
                      <span className="block truncate text-muted">
                        {shownAddress(res.bookmark.url)} · {resultLine(t, g, res)}
                        {res.conflict && (
                          <span className="ml-1 text-danger" data-testid="links-already-saved">
                            · {t("links.alreadySaved")}
                          </span>
                        )}
                      </span>
                    </li>
                  ))}
                </ul>
                {results.length > shown.length && (
                  <button type="button" className="mt-2 text-sm underline" onClick={() => setOpened((o) => new Set(o).add(g))} data-testid="links-show-more">
                    {t("links.showMore", { count: results.length - shown.length })}
                  </button>
                )}
                <p className="mt-2 text-xs text-muted">{t(`links.footer_${g}`)}</p>
              </section>
            );
          })}
        </>
      )}
    </section>
  );
}
