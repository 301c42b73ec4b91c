// A settings group: a card that folds, with a one-line summary shown while it is folded. Which
// groups are open is the settings page's to keep (groupsContext).
import { createContext, useContext, type ReactNode } from "react";
import { ChevronRight } from "lucide-react";

export interface Groups {
  isOpen(name: string): boolean;
  toggle(name: string): void;
}

export const GroupsContext = createContext<Groups>({ isOpen: () => true, toggle: () => {} });

export function Group({ name, title, summary, children }: { name: string; title: string; summary?: string | null; children: ReactNode }) {
  const groups = useContext(GroupsContext);
  const open = groups.isOpen(name);
  return (
    <section className="mt-4 rounded-xl border border-line bg-card" data-testid={`settings-group-${name}`} data-open={open ? "" : undefined}>
      <button type="button" aria-expanded={open} onClick={() => groups.toggle(name)} className="flex w-full items-center gap-2 px-4 py-3 text-left">
        <ChevronRight size={16} aria-hidden className={`shrink-0 transition-transform ${open ? "rotate-90" : ""}`} />
        <span className="text-md font-semibold">{title}</span>
        {!open && summary && (
          <span className="ml-2 min-w-0 flex-1 truncate text-sm text-muted" data-testid={`settings-summary-${name}`}>
            {summary}
          </span>
        )}
      </button>
      {open && <div className="px-4 pb-2">{children}</div>}
    </section>
  );
}

/** The parts of a summary that apply, joined as one line. */
export function summaryLine(parts: (string | null | undefined | false)[]): string {
  return parts.filter((part): part is string => !!part).join(" · ");
}
