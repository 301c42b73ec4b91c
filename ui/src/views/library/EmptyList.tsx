// What the list shows when it has nothing to draw: grey stand-ins while a slow page loads, or
// the empty state with its ways out.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import type { Filters } from "../../ipc/query";
import { useNavigation } from "../../shell/navigationContext";
import { surfaceAvailable } from "../../shell/surfaces";
import { emptyState, everywhere, type EmptyButton } from "./emptyState";
import type { Geometry } from "./layout";

const PLACEHOLDERS = 8;
export const PLACEHOLDER_AFTER_MS = 300;

/** True once `on` has held for `ms`; a quick answer never shows the stand-ins. */
export function useHeldFor(on: boolean, ms: number): boolean {
  const [held, setHeld] = useState(false);
  useEffect(() => {
    setHeld(false);
    if (!on) return;
    const timer = setTimeout(() => setHeld(true), ms);
    return () => clearTimeout(timer);
  }, [on, ms]);
  return on && held;
}

export function Placeholders({ geo }: { geo: Geometry }) {
  const slots = Array.from({ length: PLACEHOLDERS }, (_, i) => i);
  const gapY = geo.view === "grid" ? 28 : 22;
  if (geo.view === "list")
    return (
      <div className="flex flex-col gap-[2px]" data-testid="placeholders" aria-hidden>
        {slots.map((i) => (
          <div key={i} data-placeholder className="h-[60px] animate-pulse rounded-lg bg-well" />
        ))}
      </div>
    );
  return (
    <div className="flex flex-wrap" style={{ columnGap: geo.gapX, rowGap: gapY }} data-testid="placeholders" aria-hidden>
      {slots.map((i) => (
        <div
          key={i}
          data-placeholder
          className="animate-pulse rounded-xl bg-well"
          style={{ width: geo.cardWidth, height: geo.rowHeight - gapY }}
        />
      ))}
    </div>
  );
}

const BUTTON_TEXT: Record<EmptyButton, string> = {
  searchEverywhere: "empty.searchEverywhere",
  resetSearch: "empty.resetSearch",
  resetFilters: "empty.resetFilters",
  feeds: "empty.feedSavedAction",
  add: "toolbar.add",
  import: "empty.importBrowser",
  connect: "empty.connect",
};

export function EmptyList({ filters, section }: { filters: Filters; section: string }) {
  const { t } = useTranslation();
  const navigation = useNavigation();
  const state = emptyState(filters, section);
  const press: Record<EmptyButton, () => void> = {
    searchEverywhere: () => navigation.changeFilters(everywhere(filters)),
    resetSearch: () => navigation.changeFilters({ search: "" }),
    resetFilters: () => navigation.changeFilters({ tag: null, domain: null }),
    feeds: () => navigation.openFeeds(null),
    add: () => navigation.setSurface("add"),
    import: () => navigation.setSurface("import"),
    connect: () => navigation.setSurface("connect"),
  };
  // A dialog that this build does not carry is not offered.
  const shown = state.buttons.filter(
    (b) => (b !== "import" && b !== "connect" && b !== "add") || surfaceAvailable(b),
  );
  return (
    <div className="mx-auto mt-16 max-w-md text-center" data-testid="empty-state" data-empty={state.title}>
      <p className="text-lg font-semibold">{t(state.title, state.values)}</p>
      <p className="mt-1 text-sm text-muted">{t(state.hint)}</p>
      {state.note && <p className="mt-3 text-xs text-meta">{t(state.note)}</p>}
      {shown.length > 0 && (
        <div className="mt-5 flex flex-wrap justify-center gap-2">
          {shown.map((b, i) => (
            <button
              key={b}
              type="button"
              data-testid={`empty-${b}`}
              onClick={press[b]}
              className={`rounded-lg px-3 py-1.5 text-md font-medium ${
                i === shown.length - 1 ? "bg-ink-btn text-on-ink-btn hover:bg-ink-btn-hover" : "bg-well hover:bg-hover"
              }`}
            >
              {t(BUTTON_TEXT[b])}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
