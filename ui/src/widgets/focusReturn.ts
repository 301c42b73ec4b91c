// Where the focus goes when a dialog, a drawer or the editor closes: back to the element that
// opened it, or, when that is gone (a menu entry, a card drawn anew), to the place that last held
// the focus and marked itself a home (a bookmark card), so that it never falls to the page's body.
let home: string | null = null;

function noteHome(event: FocusEvent): void {
  const marked = (event.target as Element | null)?.closest?.("[data-focus-home]");
  if (marked) home = marked.getAttribute("data-focus-home");
}

if (typeof document !== "undefined") document.addEventListener("focusin", noteHome, true);

/** After the closing frame: the opener when it is still drawn, else the last home, unless something else took the focus meanwhile. */
export function returnFocus(opener: Element | null): void {
  requestAnimationFrame(() => {
    const active = document.activeElement;
    if (active && active !== document.body && active.isConnected) return;
    if (opener instanceof HTMLElement && opener.isConnected) return opener.focus();
    if (home !== null) document.querySelector<HTMLElement>(`[data-focus-home="${CSS.escape(home)}"]`)?.focus();
  });
}
