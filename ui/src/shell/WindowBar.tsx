// The page's own title bar: the window buttons where the desktop puts them, and a drag region.
import { useEffect, useRef, useState, type MouseEvent } from "react";
import { useTranslation } from "react-i18next";
import { Minus, Square, Copy, X } from "lucide-react";
import { desktopApi } from "../ipc/client";
import { facts } from "../ipc/facts";
import type { DesktopFacts, WindowButton } from "../ipc/records";
import { windowOps } from "../ipc/window";

const RELAYOUT_AFTER_MS = 300;

/** Press on a drag region moves the window; a double click toggles maximised. */
export function dragHandlers() {
  return {
    onMouseDown: (event: MouseEvent) => {
      if (event.button !== 0 || event.detail > 1) return;
      if ((event.target as HTMLElement).closest("button, a, input")) return;
      void windowOps.startDragging();
    },
    onDoubleClick: (event: MouseEvent) => {
      if ((event.target as HTMLElement).closest("button, a, input")) return;
      void windowOps.toggleMaximize();
    },
  };
}

function useDesktopFacts(): DesktopFacts | null {
  const [desktop, setDesktop] = useState<DesktopFacts | null>(null);
  useEffect(() => {
    if (!desktopApi) return;
    let live = true;
    const fetchFacts = () =>
      desktopApi?.getDesktop().then(
        (answer) => live && setDesktop(answer),
        () => {},
      );
    void fetchFacts();
    let relayout: ReturnType<typeof setTimeout> | undefined;
    const unlisten = windowOps.onResized(() => {
      clearTimeout(relayout);
      relayout = setTimeout(() => void fetchFacts(), RELAYOUT_AFTER_MS);
    });
    return () => {
      live = false;
      clearTimeout(relayout);
      unlisten();
    };
  }, []);
  return desktop;
}

export function WindowBar() {
  const { t } = useTranslation();
  const desktop = useDesktopFacts();
  const [maximized, setMaximized] = useState(false);
  const inside = facts.insideProgram;
  const themeObserver = useRef<MutationObserver | null>(null);

  useEffect(() => {
    if (!inside) return;
    const check = () => windowOps.isMaximized().then(setMaximized, () => {});
    void check();
    return windowOps.onResized(() => void check());
  }, [inside]);

  const nativeFrame = desktop?.native_frame === true;
  useEffect(() => {
    const root = document.documentElement;
    if (!nativeFrame) {
      delete root.dataset.macFrame;
      return;
    }
    root.dataset.macFrame = "";
    const follow = () => void windowOps.setTheme(root.dataset.theme === "dark" ? "dark" : "light").catch(() => {});
    follow();
    themeObserver.current = new MutationObserver(follow);
    themeObserver.current.observe(root, { attributes: true, attributeFilter: ["data-theme"] });
    return () => themeObserver.current?.disconnect();
  }, [nativeFrame]);

  if (!desktop || nativeFrame) return null;

  const act = (button: WindowButton) => {
    if (!inside) return;
    if (button === "minimize") void windowOps.minimize();
    if (button === "maximize") void windowOps.toggleMaximize();
    if (button === "close") void windowOps.close();
  };
  const render = (button: WindowButton) => {
    const label =
      button === "maximize" ? t(maximized ? "window.restore" : "window.maximize") : t(`window.${button}`);
    const Icon = button === "minimize" ? Minus : button === "close" ? X : maximized ? Copy : Square;
    return (
      <button
        key={button}
        type="button"
        aria-label={label}
        title={label}
        data-window-button={button}
        // Out of the Tab order, so that the keys start in the page; the window manager has its own
        // keys for these.
        tabIndex={-1}
        onClick={() => act(button)}
        className={`flex h-8 w-11 items-center justify-center text-icon hover:bg-hover ${
          button === "close" ? "hover:bg-[#c42b1c] hover:text-white" : ""
        }`}
      >
        <Icon size={button === "maximize" ? 12 : 15} aria-hidden />
      </button>
    );
  };
  const left = desktop.linux ? desktop.left : [];
  const right = desktop.linux ? desktop.right : (["minimize", "maximize", "close"] as WindowButton[]);
  return (
    <header
      data-testid="window-bar"
      className="flex h-8 shrink-0 select-none items-center border-b border-line bg-panel"
      {...dragHandlers()}
    >
      {left.map(render)}
      {!inside && !desktop.linux && <span className="px-3 text-xs text-meta">{t("window.demo")}</span>}
      <div className="h-full flex-1" data-drag-region />
      {right.map(render)}
    </header>
  );
}
