// The import dialog: a file dropped or chosen, told apart by kind, previewed, imported with
// progress and reported. Browser bookmarks and feed lists (OPML) are imported here; a library
// export or backup goes on to the restore dialog, a shared list to the list-file dialog.
import { useEffect, useRef, useState, type DragEvent } from "react";
import { useTranslation } from "react-i18next";
import { api } from "../../ipc/client";
import { serves } from "../../ipc/serving";
import { errorText } from "../../i18n/errors";
import type { OpmlImportReport, SkippedFeed } from "../../ipc/programRecords";
import { countOpmlFeeds } from "../../library/bookmarkFile";
import { useCatalogue } from "../../shell/catalogueContext";
import type { Surface } from "../../shell/navigation";
import { useNavigation } from "../../shell/navigationContext";
import { useNotices } from "../../shell/notices";
import { registerSurface, surfaceAvailable, type SurfaceProps } from "../../shell/surfaces";
import { endImportOffer } from "../../shell/importOffer";
import { takeDroppedFile } from "../adding/droppedFile";
import { BUTTON, Modal, PRIMARY } from "../../widgets/Modal";
import { handToListDialog } from "../lists/listHandoff";
import type { BookmarkPreview, SkipReason } from "./bookmarkPreview";
import { FileZone } from "./FileZone";
import type { FileKind } from "./recognition";
import { forgetReadBookmarks, handToRestore, takeDropped, takePicked, type Taken } from "./takeFile";

export interface ImportReport {
  added: number;
  existing: number;
  in_trash: number;
  not_web: number;
  invalid: number;
  repeated: number;
  skipped: { address: string; reason: SkipReason }[];
  collections: string[];
  tags: number;
}

type Step =
  | { step: "choose" }
  | { step: "reading"; name: string }
  | { step: "preview"; name: string; preview: BookmarkPreview }
  | { step: "feedsPreview"; name: string; text: string; feeds: number }
  | { step: "importing"; name: string; done: number; total: number }
  | { step: "report"; report: ImportReport; toInbox: boolean }
  | { step: "feedsReport"; report: OpmlImportReport };

const REASONS: SkipReason[] = ["not_web", "invalid", "repeated"];
const SHOWN_SKIPS = 20;

const FEED_REASONS: SkippedFeed["reason"][] = ["invalid_url", "refused"];

/** The kinds a dialog takes: its own, and those it hands on to the restore and list dialogs. */
function accepted(surface: Surface): Set<FileKind> {
  const kinds = new Set<FileKind>();
  if (surface !== "importFeeds" && serves("import_html_bookmarks")) kinds.add("bookmarks");
  if (surface !== "import" && serves("import_opml")) kinds.add("opml");
  if (surface === "importFeeds") return kinds;
  if (surfaceAvailable("restore")) kinds.add("library");
  if (surfaceAvailable("listFile")) kinds.add("list");
  return kinds;
}

function Count({ label, value, testId }: { label: string; value: number; testId: string }) {
  return (
    <div className="flex justify-between gap-4" data-testid={testId}>
      <dt className="text-muted">{label}</dt>
      <dd className="font-medium tabular-nums">{value.toLocaleString()}</dd>
    </div>
  );
}

/** The skipped entries, counted with their reasons, listed up to a limit. */
function SkippedList({ total, reasons, entries }: { total: number; reasons: string; entries: string[] }) {
  const { t } = useTranslation();
  if (total === 0) return null;
  const listed = entries.slice(0, SHOWN_SKIPS);
  return (
    <details className="mt-2 text-sm" data-testid="import-skipped">
      <summary className="cursor-pointer">
        {t("import.skipped", { count: total })} <span className="text-muted">({reasons})</span>
      </summary>
      <p className="mt-1 text-muted">{t("import.showSkipped")}</p>
      <ul className="mt-1 max-h-32 overflow-auto break-all text-xs text-muted">
        {listed.map((entry, i) => (
          <li key={i}>{entry}</li>
        ))}
      </ul>
      {total > listed.length && <p className="text-xs text-muted">{t("import.moreSkipped", { count: total - listed.length })}</p>}
    </details>
  );
}

function Skipped({ report }: { report: Pick<ImportReport, "skipped" | "not_web" | "invalid" | "repeated"> }) {
  const { t } = useTranslation();
  const reasons = REASONS.filter((r) => report[r] > 0)
    .map((r) => t(`import.reason.${r}`, { count: report[r] }))
    .join(", ");
  const total = report.not_web + report.invalid + report.repeated;
  return <SkippedList total={total} reasons={reasons} entries={report.skipped.map((s) => s.address)} />;
}

function SkippedFeeds({ skipped }: { skipped: SkippedFeed[] }) {
  const { t } = useTranslation();
  const reasons = FEED_REASONS.map((r) => [r, skipped.filter((s) => s.reason === r).length] as const)
    .filter(([, count]) => count > 0)
    .map(([r, count]) => t(`import.opmlReason_${r}`, { count }))
    .join(", ");
  const entries = skipped.map((s) => (s.title === s.url ? s.url : `${s.title} · ${s.url}`));
  return <SkippedList total={skipped.length} reasons={reasons} entries={entries} />;
}

function ImportDialog({ close, surface }: SurfaceProps & { surface: Surface }) {
  const { t } = useTranslation();
  const navigation = useNavigation();
  const catalogue = useCatalogue();
  const notices = useNotices();
  const [step, setStep] = useState<Step>({ step: "choose" });
  const [error, setError] = useState("");
  const [toInbox, setToInbox] = useState(false);
  const [over, setOver] = useState(false);
  const busy = step.step === "importing" || step.step === "reading";
  const kinds = accepted(surface);
  // A bookmark file the program read for the preview is let go when the dialog closes on it.
  const previewing = useRef(false);
  previewing.current = step.step === "preview";
  useEffect(
    () => () => {
      if (previewing.current) forgetReadBookmarks();
    },
    [],
  );

  const took = (name: string, taken: Taken) => {
    if (taken.state === "cancelled") return setStep({ step: "choose" });
    if (taken.state === "refused") {
      setStep({ step: "choose" });
      return setError(t(taken.key, taken.values ?? {}));
    }
    if (taken.state === "bookmarks") return setStep({ step: "preview", name: taken.name || name, preview: taken.preview });
    if (taken.kind === "library") {
      handToRestore({ name: taken.name, text: taken.text });
      return navigation.setSurface("restore");
    }
    if (taken.kind === "list") {
      handToListDialog({ kind: "text", text: taken.text, name: taken.name || name });
      return navigation.setSurface("listFile");
    }
    if (taken.kind === "opml")
      return setStep({ step: "feedsPreview", name: taken.name || name, text: taken.text, feeds: countOpmlFeeds(taken.text) });
  };

  const take = (name: string, taking: Promise<Taken>) => {
    setError("");
    setStep({ step: "reading", name });
    taking.then(
      (taken) => took(name, taken),
      (e: unknown) => {
        setStep({ step: "choose" });
        setError(errorText(t, e));
      },
    );
  };
  const takeFile = (file: File) => take(file.name, takeDropped(file, kinds));

  // A file dropped on the window or the add dialog arrives with the dialog.
  useEffect(() => {
    const file = takeDroppedFile();
    if (file) takeFile(file);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const onDrop = (e: DragEvent) => {
    setOver(false);
    const files = e.dataTransfer.files;
    if (files.length === 0 || busy) return;
    e.preventDefault();
    if (files.length > 1) notices.say(t("add.dropImportOne", { name: files[0]!.name }));
    takeFile(files[0]!);
  };

  /** Imports with progress; on failure the preview comes back with the error. */
  const importing = async (name: string, total: number, work: () => Promise<void>, back: Step) => {
    setError("");
    setStep({ step: "importing", name, done: 0, total });
    const off = api.onImportProgress((payload) => {
      const { done, total: all } = (payload ?? {}) as { done?: number; total?: number };
      setStep((s) => (s.step === "importing" ? { ...s, done: done ?? s.done, total: all ?? s.total } : s));
    });
    try {
      await work();
    } catch (e) {
      setError(t("import.failed", { error: errorText(t, e) }));
      setStep(back);
    } finally {
      off();
    }
  };

  const run = (name: string, preview: BookmarkPreview) =>
    importing(
      name,
      preview.links,
      async () => {
        const report = (await api.importPreviewedBookmarks(toInbox)) as ImportReport;
        endImportOffer();
        catalogue.refreshLibrary();
        setStep({ step: "report", report, toInbox });
      },
      { step: "preview", name, preview },
    );

  const runFeeds = (name: string, text: string, feeds: number) =>
    importing(
      name,
      feeds,
      async () => {
        const report = (await api.importOpml(text)) as OpmlImportReport;
        setStep({ step: "feedsReport", report });
      },
      { step: "feedsPreview", name, text, feeds },
    );

  const title = t(surface === "importFile" ? "import.titleFile" : surface === "importFeeds" ? "import.titleFeeds" : "import.title");
  const hint = surface === "importFile" ? "import.dropHintFile" : surface === "importFeeds" ? "import.dropHintFeeds" : "import.dropHint";
  return (
    <Modal label={title} busy={busy} onClose={close} testId="import-dialog" width="w-[520px]">
      <div onDragOver={(e) => (e.preventDefault(), setOver(true))} onDragLeave={() => setOver(false)} onDrop={onDrop}>
        <h2 className="text-lg font-semibold">{title}</h2>
        {step.step === "choose" && (
          <FileZone
            testId="import-drop"
            hint={t(hint)}
            highlighted={over}
            chooseTestId="import-choose"
            inputTestId="import-input"
            onPicked={() => take("", takePicked(kinds))}
            onFile={takeFile}
          />
        )}
        {step.step === "reading" && <p className="mt-4 text-sm text-muted">{t("import.reading", { name: step.name })}</p>}
        {step.step === "preview" && (
          <div className="mt-4" data-testid="import-preview">
            <p className="text-sm text-muted">{step.name}</p>
            {step.preview.links === 0 ? (
              <p className="mt-2" data-testid="import-empty">{t("import.empty")}</p>
            ) : (
              <>
                <p className="mt-2 text-md font-medium" data-testid="import-counts">
                  {t("import.links", { count: step.preview.links })}{" "}
                  {step.preview.folders > 0 && t("import.inFolders", { count: step.preview.folders })}
                </p>
                <Skipped report={step.preview} />
                <fieldset className="mt-4">
                  <legend className="text-sm font-medium">{t("import.destination")}</legend>
                  <div className="mt-1 flex gap-4 text-sm">
                    {([false, true] as const).map((inbox) => (
                      <label key={String(inbox)} className="flex items-center gap-1.5">
                        <input type="radio" name="import-destination" data-destination={inbox ? "inbox" : "library"} checked={toInbox === inbox} onChange={() => setToInbox(inbox)} />
                        {t(inbox ? "import.inbox" : "import.library")}
                      </label>
                    ))}
                  </div>
                  <p className="mt-1 text-xs text-muted">{t("import.destinationHint")}</p>
                </fieldset>
                <p className="mt-3 text-xs text-muted">{t("import.rule")}</p>
              </>
            )}
          </div>
        )}
        {step.step === "feedsPreview" && (
          <div className="mt-4" data-testid="import-preview">
            <p className="text-sm text-muted">{step.name}</p>
            {step.feeds === 0 ? (
              <p className="mt-2" data-testid="import-empty">{t("import.opmlEmpty")}</p>
            ) : (
              <>
                <p className="mt-2 text-md font-medium" data-testid="import-counts">
                  {t("import.opmlFeeds", { count: step.feeds })}
                </p>
                <p className="mt-3 text-xs text-muted">{t("import.opmlRule")}</p>
              </>
            )}
          </div>
        )}
        {step.step === "importing" && (
          <div className="mt-4" data-testid="import-progress">
            <p className="font-medium">{t("import.importing", { name: step.name })}</p>
            <progress className="mt-2 w-full" max={Math.max(step.total, 1)} value={step.done} />
            <p className="text-sm text-muted">{t("import.progress", { done: step.done, total: step.total })}</p>
            <p className="mt-1 text-xs text-muted">{t("import.progressNote")}</p>
          </div>
        )}
        {step.step === "report" && <Report report={step.report} toInbox={step.toInbox} close={close} />}
        {step.step === "feedsReport" && <FeedsReport report={step.report} />}
        {error && (
          <p role="alert" className="mt-3 text-sm text-danger" data-testid="import-error">
            {error}
          </p>
        )}
        <div className="mt-5 flex justify-end gap-2">
          {(step.step === "preview" || step.step === "feedsPreview") && (
            <button type="button" className={BUTTON} onClick={() => (step.step === "preview" && forgetReadBookmarks(), setStep({ step: "choose" }))}>
              {t("common.cancel")}
            </button>
          )}
          {step.step === "preview" && step.preview.links > 0 && (
            <button type="button" className={PRIMARY} data-testid="import-run" onClick={() => void run(step.name, step.preview)}>
              {t("import.run")}
            </button>
          )}
          {step.step === "feedsPreview" && step.feeds > 0 && (
            <button type="button" className={PRIMARY} data-testid="import-run" onClick={() => void runFeeds(step.name, step.text, step.feeds)}>
              {t("import.run")}
            </button>
          )}
          {(step.step === "choose" || step.step === "report" || step.step === "feedsReport") && (
            <button type="button" className={step.step === "choose" ? BUTTON : PRIMARY} onClick={close}>
              {t(step.step === "choose" ? "common.close" : "common.done")}
            </button>
          )}
        </div>
      </div>
    </Modal>
  );
}

function Report({ report, toInbox, close }: { report: ImportReport; toInbox: boolean; close(): void }) {
  const { t } = useTranslation();
  const navigation = useNavigation();
  const names = report.collections.slice(0, 2).map((path) => path.split("/").pop() ?? path);
  const rest = report.collections.length - names.length;
  return (
    <div className="mt-4 text-sm" data-testid="import-report">
      <p className="text-md font-medium" data-testid="import-headline">
        {report.added === 0
          ? t("import.nothingNew")
          : t(toInbox ? "import.addedInbox" : "import.addedLibrary", { count: report.added })}
      </p>
      {report.collections.length > 0 && (
        <p className="mt-1" data-testid="import-collections">
          {t("import.collections", { count: report.collections.length, names: names.join(", ") })}
          {rest > 0 && ` ${t("import.andMore", { count: rest })}`}
        </p>
      )}
      {report.tags > 0 && <p className="mt-1">{t("import.tags", { count: report.tags })}</p>}
      {report.added > 0 && <p className="mt-1 text-muted">{t("import.fetching")}</p>}
      <dl className="mt-3 space-y-1">
        <Count label={t("import.added")} value={report.added} testId="import-added" />
        <Count label={t("import.existing")} value={report.existing} testId="import-existing" />
        {report.in_trash > 0 && <Count label={t("import.inTrash")} value={report.in_trash} testId="import-in-trash" />}
      </dl>
      <Skipped report={report} />
      {toInbox && report.added > 0 && (
        <button
          type="button"
          className="mt-3 text-accent underline"
          onClick={() => {
            close();
            navigation.navigate({ onlyInbox: true });
          }}
        >
          {t("import.openInbox")}
        </button>
      )}
    </div>
  );
}

function FeedsReport({ report }: { report: OpmlImportReport }) {
  const { t } = useTranslation();
  return (
    <div className="mt-4 text-sm" data-testid="import-report">
      <p className="text-md font-medium" data-testid="import-headline">
        {report.added === 0 ? t("import.opmlNothingNew") : t("import.opmlAdded", { count: report.added })}
      </p>
      <dl className="mt-3 space-y-1">
        <Count label={t("import.added")} value={report.added} testId="import-added" />
        <Count label={t("import.opmlExisting")} value={report.existing} testId="import-existing" />
      </dl>
      <SkippedFeeds skipped={report.skipped} />
    </div>
  );
}

if (serves("import_html_bookmarks"))
  for (const surface of ["import", "importFile"] as const)
    registerSurface(surface, (props) => <ImportDialog {...props} surface={surface} />);
if (serves("import_opml")) registerSurface("importFeeds", (props) => <ImportDialog {...props} surface="importFeeds" />);
