// The shell opens the sync dialog by itself when this main computer is asked to pair a computer
// or to hand over the main role: once per request, and never over another dialog.
import { useEffect } from "react";
import type { Surface } from "../../shell/navigation";
import { requestKey, syncOffered, useSyncStatus } from "./status";

const opened = new Set<string>();

export function useSyncAutoOpen(surface: Surface | null, listFilePending: () => boolean, open: () => void): void {
  const status = useSyncStatus();
  const key = syncOffered() ? requestKey(status) : null;
  useEffect(() => {
    if (!key || opened.has(key)) return;
    if ((surface !== null && surface !== "sync") || listFilePending()) return;
    opened.add(key);
    if (surface !== "sync") open();
  }, [key, surface, listFilePending, open]);
}
