// Exporting bookmarks to a file the person picks: the whole library or the chosen ids.
import { useCallback } from "react";
import { useTranslation } from "react-i18next";
import type { TFunction } from "i18next";
import { api, desktopApi } from "../../ipc/client";
import { facts } from "../../ipc/facts";
import { errorText } from "../../i18n/errors";
import { useNotices, type Notice } from "../../shell/notices";

export type ExportFormat = "html" | "json" | "csv";

const CSV_COLUMNS = ["title", "url", "domain", "collection", "tags", "notes", "favorite", "inbox", "saved"] as const;

export interface Outcome {
  outcome?: string;
  file_name?: string;
  count?: number;
  folder?: string;
  problem?: string;
  detail?: string;
}

/**
 * The notice for a file the program wrote where the person chose: `saved` on success, with
 * "Show" where a file manager can reveal it; a problem's own words with a retry; nothing when
 * the dialog was cancelled.
 */
export function fileOutcomeNotice(t: TFunction, answer: unknown, saved: (out: Outcome) => string, retry: () => void): Notice | null {
  const out = (answer ?? {}) as Outcome;
  const name = out.file_name ?? "";
  if (out.outcome === "cancelled") return null;
  if (out.outcome === "saved") {
    const reveal = facts.capabilities.file_manager && desktopApi ? () => void desktopApi?.revealExport() : undefined;
    return { text: saved(out), long: true, ...(reveal ? { show: reveal } : {}) };
  }
  const text =
    out.problem === "disk_full"
      ? t("export.diskFull", { name })
      : out.problem === "no_permission"
        ? t("export.noPermission", { folder: out.folder ?? "" })
        : out.problem === "in_use"
          ? t("export.inUse", { name })
          : t("export.other", { name, detail: out.detail ?? "" });
  return { text, alert: true, retry };
}

export function useExport(): (format: ExportFormat, ids?: number[]) => void {
  const { t } = useTranslation();
  const notices = useNotices();
  const run = useCallback(
    (format: ExportFormat, ids?: number[]) => {
      const columns =
        format === "csv" ? Object.fromEntries(CSV_COLUMNS.map((c) => [c, t(`export.columns.${c}`)])) : undefined;
      const retry = () => run(format, ids);
      api.exportLibrary(format, columns, ids).then(
        (answer) => {
          const notice = fileOutcomeNotice(t, answer, (out) => t("export.saved", { count: out.count ?? 0, name: out.file_name ?? "" }), retry);
          if (notice) notices.notify(notice);
        },
        (error: unknown) => notices.say(errorText(t, error), true),
      );
    },
    [t, notices],
  );
  return run;
}
