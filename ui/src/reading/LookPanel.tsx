// The reader's look panel: text size, column, theme and font, each stored as soon as it changes.
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { Segmented } from "../widgets/Segmented";
import { READER_COLUMNS, READER_FONTS, READER_SIZES, readLook, writeLook, type ReaderLook } from "./look";

const THEME_CHOICES = ["white", "dark", "paper", "sepia"] as const;
const SIZES = READER_SIZES.map(Number);

function Choices<T extends string>({ label, values, current, text, onPick, testId }: { label: string; values: readonly T[]; current: T | null; text(value: T): string; onPick(value: T): void; testId: string }) {
  return <Segmented reader label={label} caption={label} choices={values} current={current} onChoose={onPick} text={text} testId={testId} marks={(value) => ({ "data-value": value })} />;
}

/** The look as stored, and the change that stores it at once; reading mode and the feed reader share it. */
export function useReaderLook(): [ReaderLook, (look: ReaderLook) => void] {
  const [look, setLook] = useState<ReaderLook>(readLook);
  const change = (next: ReaderLook) => {
    setLook(next);
    writeLook(next);
  };
  return [look, change];
}

export function LookPanel({ look, onChange }: { look: ReaderLook; onChange(look: ReaderLook): void }) {
  const { t } = useTranslation();
  const sizeIndex = Math.max(0, SIZES.indexOf(look.size));
  return (
    <div
      role="group"
      aria-label={t("readerAa.label")}
      data-testid="look-panel"
      className="absolute right-3 top-12 z-30 w-72 space-y-3 rounded-xl border border-[var(--reader-border)] bg-[var(--reader-raised)] p-4 text-[var(--reader-text)] shadow-menu"
    >
      <label className="block">
        <span className="mb-1 flex justify-between text-xs font-medium text-[var(--reader-muted)]">
          {t("readerAa.size")}
          <span>{t("readerAa.sizeValue", { size: look.size })}</span>
        </span>
        <input
          type="range"
          min={0}
          max={SIZES.length - 1}
          step={1}
          value={sizeIndex}
          data-testid="look-size"
          className="w-full"
          onChange={(e) => onChange({ ...look, size: SIZES[Number(e.target.value)] ?? 18 })}
        />
      </label>
      <Choices label={t("readerAa.column")} values={READER_COLUMNS} current={look.column} text={(v) => t(`readerAa.${v}`)} onPick={(column) => onChange({ ...look, column })} testId="look-column" />
      <Choices
        label={t("readerAa.theme")}
        values={THEME_CHOICES}
        current={look.theme === "auto" ? null : look.theme}
        text={(v) => t(`readerAa.${v}`)}
        onPick={(theme) => onChange({ ...look, theme })}
        testId="look-theme"
      />
      <Choices label={t("readerAa.font")} values={READER_FONTS} current={look.font} text={(v) => t(`readerAa.${v}`)} onPick={(font) => onChange({ ...look, font })} testId="look-font" />
    </div>
  );
}
