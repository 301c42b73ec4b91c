// The window operations the page may ask of the shell (its own title bar draws the buttons).
import { callCommand, findBridge, listenEvent, type Unlisten } from "./bridge";

const bridge = findBridge();

function op(name: string, args: Record<string, unknown> = {}): Promise<unknown> {
  if (!bridge) return Promise.resolve(null);
  return callCommand(`shell:window_${name}`, args, bridge);
}

export const windowOps = {
  minimize: () => op("minimize"),
  toggleMaximize: () => op("toggle_maximize"),
  close: () => op("close"),
  startDragging: () => op("start_dragging"),
  isMaximized: async () => (bridge ? (await op("is_maximized")) === true : false),
  setTheme: (theme: "light" | "dark" | null) => op("set_theme", { theme }),
  onResized: (handler: () => void): Unlisten =>
    bridge ? listenEvent("shell:window-resized", () => handler(), bridge) : () => {},
};
