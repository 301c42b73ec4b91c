// What a restore of the whole library answers, in words: shared by the backup copies and the
// archives, which the program answers with the same outcomes.
import { useTranslation } from "react-i18next";
import { desktopApi } from "../../ipc/client";
import { facts } from "../../ipc/facts";
import type { LibraryProblem } from "../../ipc/records";

type Translate = (key: string, values?: Record<string, unknown>) => string;

export interface RestoreAnswer {
  outcome: string;
  bookmarks?: number;
  previous?: string;
  problem?: LibraryProblem;
  detail?: string;
  offline_left_out?: boolean;
  feeds_left_out?: boolean;
}

const PROBLEM_KEYS: Record<LibraryProblem["problem"], string> = {
  not_database: "backup.notDatabase",
  not_ours: "backup.notOurs",
  newer: "backup.newer",
  damaged: "backup.damaged",
  unreadable: "backup.unreadable",
};

export function backupProblemText(t: Translate, problem: LibraryProblem): string {
  return t(PROBLEM_KEYS[problem.problem], { ...problem });
}

/** The words for an outcome other than `restored`. */
export function refusalText(t: Translate, answer: RestoreAnswer): string {
  if (answer.outcome === "rejected" && answer.problem) return backupProblemText(t, answer.problem);
  return t(answer.outcome === "backup_failed" ? "backup.backupFailed" : "backup.failed", { detail: answer.detail ?? "" });
}

const DAY_MS = 86_400_000;

/** "Today at 14:05", "Yesterday at 9:30", else the date and time, in the page's language. */
export function copyTime(t: Translate, language: string, at: string, now = new Date()): string {
  const date = new Date(at);
  const time = date.toLocaleTimeString(language, { timeStyle: "short" });
  const startOfToday = new Date(now.getFullYear(), now.getMonth(), now.getDate()).getTime();
  if (date.getTime() >= startOfToday) return t("backup.todayAt", { time });
  if (date.getTime() >= startOfToday - DAY_MS) return t("backup.yesterdayAt", { time });
  return t("backup.on", { date: date.toLocaleDateString(language, { dateStyle: "medium" }), time });
}

/** Where the library as it was before the restore is kept, with a way to show it. */
export function PreviousLibrary({ name }: { name: string }) {
  const { t } = useTranslation();
  if (!name) return null;
  const reveal = facts.capabilities.file_manager && desktopApi;
  return (
    <p className="text-muted">
      {t("backup.previous", { name })}{" "}
      {reveal && (
        <button type="button" className="text-accent underline" onClick={() => void desktopApi?.revealBackup(name).catch(() => {})}>
          {t("export.show")}
        </button>
      )}
    </p>
  );
}

export function RefusedNote({ text, testId }: { text: string; testId: string }) {
  const { t } = useTranslation();
  return (
    <div className="mt-4 text-sm" role="alert" data-testid={testId}>
      <p>{text}</p>
      <p className="mt-1 text-muted">{t("backup.checkedBad")}</p>
    </div>
  );
}
