// The window operations the page may ask of the shell (its own title bar draws the buttons).
import { callShell, findBridge, type Unlisten } from "./bridge";

const bridge = findBridge();

function op(name: string, args: Record<string, unknown> = {}): Promise<unknown> {
  if (!bridge) return Promise.resolve(null);
  return callShell(`window.${name}`, args, bridge);
}

export const windowOps = {
  minimize: () => op("minimize"),
  toggleMaximize: () => op("toggleMaximize"),
  close: () => op("close"),
  startDragging: () => op("startDragging"),
  isMaximized: async () => (bridge ? (await op("isMaximized")) === true : false),
  setTheme: (theme: "light" | "dark" | null) => op("setTheme", { theme }),
  /** The web view is resized with the window, so its own resize event tells. */
  onResized: (handler: () => void): Unlisten => {
    if (!bridge) return () => {};
    window.addEventListener("resize", handler);
    return () => window.removeEventListener("resize", handler);
  },
};
