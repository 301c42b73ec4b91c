// The bar under the list while bookmarks are selected: what the selection can be given, and
// a bulk change's failure with its retry.
import { useEffect, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { ListPlus } from "lucide-react";
import { remembered } from "../../i18n/remembered";
import { serves } from "../../ipc/serving";
import { useCatalogue } from "../../shell/catalogueContext";
import { isNarrowed } from "../../shell/navigation";
import { useNavigation } from "../../shell/navigationContext";
import { useNotices } from "../../shell/notices";
import { cutName, type BulkChange } from "./bulk";
import { TagPicker } from "./TagPicker";
import { useExport, type ExportFormat } from "./useExport";

export interface BulkFailure {
  text: string;
  retry: () => void;
}

interface SelectionBarProps {
  ids: number[];
  failure: BulkFailure | null;
  busy: boolean;
  allFavorite: boolean;
  allReading: boolean;
  /** Selected bookmarks that the current filters hide. */
  hidden: number;
  run: (change: BulkChange, ids: number[], name?: string) => void;
  newCollection: (ids: number[]) => void;
  read: () => void;
  refreshPreviews: (ids: number[]) => void;
  purgeMany: (ids: number[]) => void;
  /** Puts the selected bookmarks into the shared list being gathered; absent when it cannot be. */
  addToBundle?: (ids: number[]) => void;
  clear: () => void;
}

/** A label as wide as the longer of its two texts, so that the bar does not shift when it changes. */
function SteadyLabel({ shown, other }: { shown: string; other: string }) {
  return (
    <span className="inline-grid">
      <span className="col-start-1 row-start-1">{shown}</span>
      <span aria-hidden className="invisible col-start-1 row-start-1">
        {other}
      </span>
    </span>
  );
}

export function SelectionBar(props: SelectionBarProps) {
  const { ids, failure, busy, allFavorite, allReading, hidden, run, newCollection, read, refreshPreviews, purgeMany, addToBundle, clear } = props;
  const t = remembered(useTranslation().t);
  const { filters } = useNavigation().nav;
  const catalogue = useCatalogue();
  const trashView = filters.onlyTrash;
  const shown = ids.length > 0 || failure !== null;
  // Notices sit above the bar, so that they neither hide it nor take its clicks.
  const { lift } = useNotices();
  useEffect(() => (shown ? lift() : undefined), [shown, lift]);
  if (!shown) return null;
  return (
    <div className="border-t border-line bg-card px-5 py-2" data-testid="selection-bar">
      {failure && (
        <div role="alert" className="mb-2 flex items-center gap-3 text-sm" data-testid="bulk-failure">
          <span>{failure.text}</span>
          <button type="button" className="underline" disabled={busy} onClick={failure.retry}>
            {t("common.retry")}
          </button>
        </div>
      )}
      {ids.length > 0 && (
        <div className="flex flex-wrap items-center gap-x-1.5 gap-y-1.5 whitespace-nowrap text-sm">
          <span className="font-medium tabular-nums" data-testid="selected-count">
            {t("selection.selected", { count: ids.length })}
          </span>
          {trashView ? (
            <>
              <button type="button" disabled={busy} onClick={() => run({ action: "restore" }, ids)}>
                {t("trash.restore")}
              </button>
              {serves("export_library") && <ExportChoice ids={ids} disabled={busy} />}
              <button
                type="button"
                className="text-danger"
                disabled={busy}
                onClick={() => purgeMany(ids)}
              >
                {t("trash.deleteForever")}
              </button>
            </>
          ) : (
            <>
              <button type="button" data-testid="selection-read" onClick={() => read()}>
                {t("selection.read")}
              </button>
              <select
                aria-label={t("selection.move")}
                data-testid="selection-move"
                disabled={busy}
                value=""
                onChange={(e) => {
                  if (e.target.value === "new") return newCollection(ids);
                  const id = e.target.value === "none" ? null : Number(e.target.value);
                  const name = catalogue.collections.find((c) => c.id === id)?.name ?? "";
                  run({ action: "move", collection_id: id }, ids, name);
                }}
                className="w-24 rounded-md bg-well px-1.5 py-0.5"
              >
                <option value="" disabled>
                  {t("selection.move")}
                </option>
                <option value="none">{t("card.noCollection")}</option>
                {catalogue.collections.map((c) => (
                  <option key={c.id} value={c.id}>
                    {c.name}
                  </option>
                ))}
                <option value="new">{t("selection.newCollection")}</option>
              </select>
              <TagPicker
                tags={catalogue.tags}
                disabled={busy}
                onPick={(name) => run({ action: "tag", name }, ids, cutName(name))}
              />
              <button
                type="button"
                disabled={busy}
                onClick={() => run({ action: "favorite", favorite: !allFavorite }, ids)}
              >
                <SteadyLabel shown={t(allFavorite ? "selection.unfavoriteName" : "selection.favorite")} other={t(allFavorite ? "selection.favorite" : "selection.unfavoriteName")} />
              </button>
              <button
                type="button"
                disabled={busy}
                onClick={() => run({ action: "reading", reading: !allReading }, ids)}
              >
                <SteadyLabel shown={t(allReading ? "selection.fromReading" : "selection.toReading")} other={t(allReading ? "selection.toReading" : "selection.fromReading")} />
              </button>
              {filters.onlyReading && (
                <button type="button" disabled={busy} onClick={() => run({ action: "finish" }, ids)}>
                  {t("selection.finish")}
                </button>
              )}
              {/* Signs with the text as their name and tip, so that the bar keeps to one line at the usual width. */}
              {serves("start_preview_refresh") && (
                <Sign label={t("selection.refresh")} testId="selection-refresh" disabled={busy} onClick={() => refreshPreviews(ids)}>
                  <span className="text-base">↻</span>
                </Sign>
              )}
              {addToBundle && (
                <Sign label={t("bundle.addToBundle")} testId="selection-bundle" disabled={busy} onClick={() => addToBundle(ids)}>
                  <ListPlus size={15} aria-hidden />
                </Sign>
              )}
              {/* Sharing as a list is offered with the export formats too. */}
              {(serves("export_library") || addToBundle) && <ExportChoice ids={ids} disabled={busy} addToBundle={addToBundle} />}
              <button type="button" disabled={busy} onClick={() => run({ action: "trash" }, ids)}>
                {t("selection.trash")}
              </button>
            </>
          )}
          {/* A cross with the text as its name and tip, so that the bar keeps to one line at the usual width. */}
          <button
            type="button"
            className="ml-auto px-0.5 text-base leading-none text-muted"
            aria-label={t("selection.clear")}
            title={t("selection.clear")}
            onClick={clear}
          >
            <span aria-hidden>×</span>
          </button>
        </div>
      )}
      {ids.length > 0 && hidden > 0 && (
        <p className="mt-1 text-xs text-muted" data-testid="selection-hidden">
          {t(isNarrowed(filters) ? "selection.hiddenBySearch" : "selection.hiddenElsewhere", {
            hidden,
            total: ids.length,
          })}
        </p>
      )}
    </div>
  );
}

function Sign(props: { label: string; testId: string; disabled: boolean; onClick(): void; children: ReactNode }) {
  return (
    <button
      type="button"
      className="px-0.5 leading-none"
      disabled={props.disabled}
      data-testid={props.testId}
      aria-label={props.label}
      title={props.label}
      onClick={props.onClick}
    >
      {props.children}
    </button>
  );
}

function ExportChoice({ ids, disabled, addToBundle }: { ids: number[]; disabled: boolean; addToBundle?: (ids: number[]) => void }) {
  const t = remembered(useTranslation().t);
  const exportAs = useExport();
  const formats = serves("export_library");
  return (
    <select
      aria-label={t("selection.export")}
      data-testid="selection-export"
      disabled={disabled}
      value=""
      onChange={(e) => (e.target.value === "bundle" ? addToBundle?.(ids) : exportAs(e.target.value as ExportFormat, ids))}
      className="w-24 rounded-md bg-well px-1.5 py-0.5"
    >
      <option value="" disabled>
        {t("selection.export")}
      </option>
      {formats && (
        <>
          <option value="html">{t("more.exportHtml")}</option>
          <option value="json">{t("more.exportJson")}</option>
          <option value="csv">{t("more.exportCsv")}</option>
        </>
      )}
      {addToBundle && <option value="bundle">{t("bundle.addToBundle")}</option>}
    </select>
  );
}
