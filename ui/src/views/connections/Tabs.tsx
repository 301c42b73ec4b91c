// A row of tabs choosing one of a few views of a dialog.
export function Tabs<T extends string>({ choices, current, label, onChoose, name, attribute }: { choices: readonly T[]; current: T; label?: string; onChoose(choice: T): void; name(choice: T): string; attribute: string }) {
  return (
    <div className="mt-4 flex flex-wrap gap-1" role="tablist" aria-label={label}>
      {choices.map((choice) => (
        <button
          key={choice}
          type="button"
          role="tab"
          aria-selected={choice === current}
          {...{ [attribute]: choice }}
          className={`rounded-lg px-3 py-1.5 text-sm ${choice === current ? "bg-ink-btn text-on-ink-btn" : "bg-secondary hover:bg-secondary-hover"}`}
          onClick={() => onChoose(choice)}
        >
          {name(choice)}
        </button>
      ))}
    </div>
  );
}
