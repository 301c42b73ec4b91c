// Why the library will not open, what the person can do about it, and a report to copy.
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { FolderOpen, Copy, RotateCcw, Power } from "lucide-react";
import { desktopApi } from "../ipc/client";
import { facts } from "../ipc/facts";
import type { OpenFailure } from "../ipc/records";
import { errorText } from "../i18n/errors";
import { HelpLink } from "./HelpLink";
import { surfaceAvailable } from "./surfaces";

const RESTORABLE = new Set(["DB_CORRUPT", "DB_NOT_DATABASE", "DB_FOREIGN"]);
const NO_RETRY = new Set(["DB_NEWER_SCHEMA", "MIGRATION_FAILED"]);

export function failureReport(failure: OpenFailure, language: string): string {
  const lines = [
    `Tessaly Tack ${failure.version}`,
    `Code: ${failure.code}`,
    `Detail: ${failure.detail}`,
    `Library: ${failure.database}`,
  ];
  if (failure.backup) lines.push(`Backup: ${failure.backup}`);
  if (failure.schema !== null && failure.schema !== undefined)
    lines.push(`Schema: ${failure.schema} (supported ${failure.supported})`);
  lines.push(`Language: ${language}`);
  return lines.join("\n");
}

function fileName(path: string): string {
  return path.split(/[\\/]/).pop() ?? path;
}

export function FailurePanel(props: { failure: OpenFailure; onRetry(): void; onRestore(): void }) {
  const { failure } = props;
  const { t, i18n } = useTranslation();
  const [line, setLine] = useState("");
  const first = useRef<HTMLButtonElement>(null);
  const caps = facts.capabilities;
  const retry = !NO_RETRY.has(failure.code);
  const place = failure.code === "MIGRATION_FAILED" ? "backups" : "data";
  const report = failureReport(failure, i18n.language);

  useEffect(() => {
    first.current?.focus();
  }, [failure.code]);

  const copy = () =>
    navigator.clipboard.writeText(report).then(
      () => setLine(t("gate.reportCopied")),
      () => setLine(t("gate.reportFailed")),
    );
  const reveal = () => desktopApi?.revealLibraryPlace(place).catch((e: unknown) => setLine(errorText(t, e)));
  const quit = () => void desktopApi?.quitApp().catch(() => {});

  const button =
    "inline-flex items-center gap-2 rounded-lg px-3 py-2 text-sm font-medium bg-secondary hover:bg-secondary-hover";
  return (
    <section
      data-testid="failure-panel"
      data-code={failure.code}
      className="mx-auto my-auto w-full max-w-xl rounded-2xl bg-card p-8 shadow-1"
    >
      <h1 className="text-xl font-semibold">{t(`gate.${failure.code}.title`)}</h1>
      <p className="mt-3 text-md text-muted">
        {t(`gate.${failure.code}.body`, {
          schema: failure.schema ?? "",
          supported: failure.supported,
          detail: failure.detail,
          backupNote: failure.backup ? t("gate.MIGRATION_FAILED.backupNote", { backup: failure.backup }) : "",
        })}
      </p>
      <p className="mt-3 text-xs text-meta" data-testid="failure-file">
        {`${fileName(failure.database)} · ${failure.code}`}
      </p>
      <div className="mt-6 flex flex-wrap gap-2">
        {retry && (
          <button
            ref={first}
            type="button"
            className={`${button} bg-ink-btn text-on-ink-btn hover:bg-ink-btn-hover`}
            onClick={props.onRetry}
          >
            <RotateCcw size={16} aria-hidden />
            {t("common.retry")}
          </button>
        )}
        {caps.file_manager && (
          <button ref={retry ? undefined : first} type="button" className={button} onClick={reveal}>
            <FolderOpen size={16} aria-hidden />
            {t(place === "backups" ? "gate.openBackup" : "gate.openData")}
          </button>
        )}
        <button type="button" className={button} onClick={() => void copy()}>
          <Copy size={16} aria-hidden />
          {t("gate.copyReport")}
        </button>
        {caps.quit && (
          <button type="button" className={button} onClick={quit}>
            <Power size={16} aria-hidden />
            {t("gate.quit")}
          </button>
        )}
      </div>
      <p role="status" className="mt-3 min-h-5 text-sm text-muted" data-testid="failure-status">
        {line}
      </p>
      <div className="mt-2 flex gap-4 text-sm">
        {RESTORABLE.has(failure.code) && surfaceAvailable("backup") && (
          <button type="button" className="text-accent underline" onClick={props.onRestore}>
            {t("gate.restore")}
          </button>
        )}
        <HelpLink topic="libraryWontOpen" />
      </div>
      <details className="mt-4 text-sm">
        <summary className="cursor-pointer text-muted">{t("gate.details")}</summary>
        <pre data-testid="failure-report" className="mt-2 whitespace-pre-wrap rounded-lg bg-well p-3 text-xs">
          {report}
        </pre>
      </details>
    </section>
  );
}
