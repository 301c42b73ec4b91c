// A small popup menu at a point: arrow keys move, Escape or a press outside closes it, and the
// key shown beside an entry chooses it.
import { useEffect, useRef } from "react";

export interface MenuPlace {
  left: number;
  top: number;
}

/** Whether a pressed key is the one shown beside an entry ("Del" for Delete, "Ctrl+C" for C with Ctrl). */
function keyMatches(shown: string, pressed: string): boolean {
  const wanted = shown.split("+").pop()!.toLowerCase();
  if (wanted === "del") return pressed === "Delete";
  return pressed.toLowerCase() === wanted;
}

export interface MenuEntry {
  label: string;
  run(): void;
  key?: string;
  disabled?: boolean;
  hint?: string | undefined;
  danger?: boolean;
  current?: boolean;
  indent?: number;
  keep?: boolean;
  /** A number shown beside the entry, such as how many items it leads to. */
  count?: number;
}

/** A menu at a point; `onClose(true)` when it is left without a choice, so the focus goes back to the row. */
/** A field above the entries that narrows them as the person types. */
export interface MenuSearch {
  label: string;
  value: string;
  onChange(value: string): void;
}

export function PopupMenu({ menu, entries, onClose, testId, search, label }: { menu: MenuPlace & { moving?: boolean }; entries: MenuEntry[]; onClose(restore: boolean): void; testId?: string; search?: MenuSearch; label?: string }) {
  const box = useRef<HTMLDivElement>(null);
  const close = useRef(onClose);
  close.current = onClose;
  useEffect(() => {
    box.current?.querySelector<HTMLElement>("[data-menu-search], [role=menuitem]:not([disabled])")?.focus();
    const outside = (event: PointerEvent) => {
      if (!box.current?.contains(event.target as Node)) close.current(false);
    };
    window.addEventListener("pointerdown", outside, true);
    return () => window.removeEventListener("pointerdown", outside, true);
  }, [menu.moving]);
  return (
    <div
      ref={box}
      role="menu"
      aria-label={label}
      data-testid={testId ?? (menu.moving ? "move-menu" : "collection-menu")}
      className="fixed z-50 min-w-[200px] rounded-xl bg-raised p-1 shadow-menu"
      style={{ left: Math.min(menu.left, window.innerWidth - 220), top: Math.min(menu.top, window.innerHeight - 240) }}
      onKeyDown={(e) => {
        const items = [...(box.current?.querySelectorAll<HTMLElement>("[role=menuitem]:not([disabled])") ?? [])];
        const at = items.indexOf(document.activeElement as HTMLElement);
        if (e.key === "Escape") {
          e.preventDefault();
          e.stopPropagation();
          onClose(true);
        } else if ((e.key === "Enter" || e.key === " ") && at >= 0) {
          // The entry that has the focus is the one chosen, whichever entry Enter is the hint of.
          return;
        } else if (
          !(e.target as HTMLElement).matches("[data-menu-search]") &&
          entries.some((entry) => entry.key !== undefined && keyMatches(entry.key, e.key) && !entry.disabled)
        ) {
          e.preventDefault();
          const entry = entries.find((x) => x.key !== undefined && keyMatches(x.key, e.key) && !x.disabled)!;
          if (!entry.keep) onClose(false);
          entry.run();
        } else if (e.key === "ArrowDown" || e.key === "ArrowUp") {
          e.preventDefault();
          const down = e.key === "ArrowDown";
          // From the search field the arrows enter the entries at either end.
          const next = at < 0 ? (down ? 0 : items.length - 1) : (at + (down ? 1 : -1) + items.length) % items.length;
          items[next]?.focus();
        }
      }}
    >
      {label && <p className="px-2.5 pb-1 pt-1.5 text-xs font-semibold text-meta">{label}</p>}
      {search && (
        <input
          data-menu-search
          type="search"
          aria-label={search.label}
          placeholder={search.label}
          value={search.value}
          onChange={(e) => search.onChange(e.target.value)}
          className="mb-1 w-full rounded-lg bg-well px-2.5 py-1.5 text-sm outline-none"
        />
      )}
      {entries.map((entry, index) => (
        <button
          key={index}
          type="button"
          role="menuitem"
          disabled={entry.disabled}
          title={entry.hint}
          aria-current={entry.current ? "true" : undefined}
          onClick={() => {
            if (!entry.keep) onClose(false);
            entry.run();
          }}
          className={`flex w-full items-center gap-2 rounded-lg px-2.5 py-1.5 text-left text-sm hover:bg-hover disabled:opacity-40 ${
            entry.danger ? "text-danger" : ""
          } ${entry.current ? "font-semibold" : ""}`}
          style={entry.indent ? { paddingLeft: 10 + (entry.indent - 1) * 14 } : undefined}
        >
          <span className="flex-1">{entry.label}</span>
          {entry.count !== undefined && <span className="text-xs tabular-nums text-meta">{entry.count}</span>}
          {entry.key && <span className="text-xs text-meta">{entry.key}</span>}
        </button>
      ))}
    </div>
  );
}
