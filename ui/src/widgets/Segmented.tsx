// One of a few choices shown side by side, the chosen one raised. As radios each segment is a stop
// of the Tab key; as tabs (a choice of what the page shows) only the chosen one is, and the arrow
// keys move the choice. The reader's panel draws it in the reader's own colours.
import type { KeyboardEvent, ReactNode } from "react";

export function Segmented<T extends string>(props: {
  label: string;
  choices: readonly T[];
  current: T | null;
  onChoose(choice: T): void;
  text(choice: T): ReactNode;
  tabs?: boolean;
  reader?: boolean;
  /** Segments share the width of the group. */
  fill?: boolean;
  /** A visible heading inside the group. */
  caption?: string;
  className?: string;
  testId?: string;
  /** The attributes of one segment: its data-… mark, a title. */
  marks?(choice: T): Record<string, string>;
}) {
  const { choices, current, onChoose, tabs = false, reader = false, fill = false } = props;
  const move = (event: KeyboardEvent) => {
    if (!tabs || (event.key !== "ArrowLeft" && event.key !== "ArrowRight")) return;
    event.preventDefault();
    const at = current === null ? -1 : choices.indexOf(current);
    const next = choices[(at + (event.key === "ArrowRight" ? 1 : choices.length - 1)) % choices.length];
    if (next !== undefined) onChoose(next);
  };
  const shape = reader ? "flex-1 rounded-lg border px-2 py-1" : fill ? "flex-1 rounded-md py-1 font-medium" : "rounded-md px-2.5 py-0.5";
  const look = (on: boolean) =>
    reader
      ? on
        ? "border-[var(--reader-ink)] font-semibold"
        : "border-[var(--reader-border)]"
      : on
        ? "bg-raised text-ink shadow-1"
        : "text-muted hover:text-ink";
  const segments = choices.map((choice) => {
    const on = choice === current;
    return (
      <button
        key={choice}
        type="button"
        role={tabs ? "tab" : "radio"}
        {...(tabs ? { "aria-selected": on, tabIndex: on ? 0 : -1 } : { "aria-checked": on })}
        {...props.marks?.(choice)}
        onClick={() => onChoose(choice)}
        className={`${shape} text-sm ${look(on)}`}
      >
        {props.text(choice)}
      </button>
    );
  });
  const group = reader ? "" : "flex gap-1 rounded-lg bg-well p-0.5";
  const placed = [group, props.className].filter(Boolean).join(" ");
  return (
    <div role={tabs ? "tablist" : "radiogroup"} aria-label={props.label} data-testid={props.testId} className={placed || undefined} onKeyDown={move}>
      {props.caption !== undefined ? (
        <>
          <p className={`mb-1 text-xs font-medium ${reader ? "text-[var(--reader-muted)]" : "text-muted"}`}>{props.caption}</p>
          <div className="flex gap-1">{segments}</div>
        </>
      ) : (
        segments
      )}
    </div>
  );
}
