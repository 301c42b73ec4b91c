// The demo's settings and maintenance: the feed interval, the data summary and its backup
// copies, the offline copies' figures, the search index, the preview refresh and the assistant
// access, answered in the program's shapes.
import { DESKTOP_EVENTS, EVENTS } from "../ipc/catalogue";
import { CommandError } from "../ipc/errors";
import type { DataSummary } from "../ipc/records";
import type { DemoLibrary } from "./library";
import type { DemoLinkCheck } from "./linkCheck";
import { DemoPreviewRefresh } from "./previewRefresh";

type Handler = (args: Record<string, unknown>) => unknown;
type Emit = (event: string, payload: unknown) => void;

const COPY_BYTES = 1_400_000;
const DEFAULT_REFRESH_STEP_MS = 120;
const CHECK_WAIT_MS = 500;
const MCP_SERVER = "/usr/lib/tessalytack/tessalytack-mcp";
const ACCESS = new Set(["off", "read", "read_and_add"]);

export interface SettingsPlace {
  read(name: string): string | null;
  write(name: string, value: string): void;
}

/** The feed interval as stored: 60 when missing or unreadable. */
export function storedRefreshMinutes(place: SettingsPlace): number {
  const text = place.read("feedsRefreshMinutes");
  const minutes = text !== null && /^\d+$/.test(text) ? Number(text) : NaN;
  return Number.isInteger(minutes) ? minutes : 60;
}

function today(): string {
  const now = new Date();
  const two = (n: number) => String(n).padStart(2, "0");
  return `${now.getFullYear()}-${two(now.getMonth() + 1)}-${two(now.getDate())}`;
}

/** A path as one word for a POSIX shell: in single quotes, each quote in it written as '\''. */
export function shellQuoted(path: string): string {
  return `'${path.replaceAll("'", "'\\''")}'`;
}

/** The set-up texts the program answers for its MCP server at `server`. */
export function mcpSetup(server: string) {
  return {
    server,
    installed: true,
    claude_code: `claude mcp add --scope user tessaly-tack -- ${shellQuoted(server)}`,
    codex: `codex mcp add tessaly-tack -- ${shellQuoted(server)}`,
    json: JSON.stringify({ mcpServers: { "tessaly-tack": { command: server } } }, null, 2),
  };
}

export function settingsHandlers(
  library: DemoLibrary,
  links: DemoLinkCheck,
  copies: Map<number, { article: unknown }>,
  place: SettingsPlace,
  emit: Emit,
): Record<string, Handler> {
  let backups = 0;
  let lastCopy: string | undefined;
  const summary = (): DataSummary => ({
    library_folder: "/home/demo/.local/share/tessalytack",
    backups_folder: "/home/demo/.local/share/tessalytack/backups",
    copies: backups,
    bytes: backups * COPY_BYTES,
    last_copy: lastCopy ?? null,
  });
  const step = Number(place.read("refreshStep"));
  // The failed bookmarks go to a link check as soon as no other check runs.
  const checkLater = (ids: number[]) => {
    if (links.report().state === "running") setTimeout(() => checkLater(ids), CHECK_WAIT_MS);
    else links.start(ids, false);
  };
  const refresh = new DemoPreviewRefresh(
    library,
    (run) => emit(EVENTS.onPreviewRefresh, run),
    Number.isFinite(step) && step > 0 ? step : DEFAULT_REFRESH_STEP_MS,
    place.read("offline") === "1",
    checkLater,
  );
  // The assistant access, in memory only: off until set; `mode` keeps the last access that was not off.
  const mcp: { access: string; mode: string; last_client: string | null; last_at: string | null } = { access: "off", mode: "read", last_client: null, last_at: null };
  return {
    get_mcp_status: () => ({ ...mcp }),
    set_mcp_access: (a) => {
      if (typeof a.access !== "string" || !ACCESS.has(a.access)) throw new CommandError("invalid_request", "Unknown access");
      mcp.access = a.access;
      if (a.access !== "off") mcp.mode = a.access;
      emit(DESKTOP_EVENTS.onMcpStatus, { ...mcp });
      return { ...mcp };
    },
    get_mcp_setup: () => mcpSetup(MCP_SERVER),
    save_mcpb: () => "/home/demo/Downloads/tessaly-tack.mcpb",
    set_feeds_refresh_minutes: (a) => {
      const minutes = a.minutes;
      if (typeof minutes !== "number" || !Number.isInteger(minutes) || (minutes !== 0 && (minutes < 5 || minutes > 1440)))
        throw new CommandError("invalid_request", "Check feeds every 5 minutes to once a day, or only on refresh");
      place.write("feedsRefreshMinutes", String(minutes));
      return null;
    },
    get_data_summary: () => summary(),
    back_up_now: () => {
      backups++;
      lastCopy = new Date().toISOString();
      return summary();
    },
    save_backup_copy: () => ({ outcome: "saved", file_name: `tessaly-tack-copy-${today()}.db` }),
    offline_stats: () => ({ count: copies.size, bytes: [...copies.values()].reduce((sum, copy) => sum + JSON.stringify(copy.article ?? null).length, 0) }),
    remove_all_offline_copies: () => {
      const removed = copies.size;
      for (const id of [...copies.keys()]) {
        copies.delete(id);
        library.setOffline(id, false);
      }
      emit(EVENTS.onLibraryInvalidated, null);
      return removed;
    },
    rebuild_search_index: () => {
      emit(EVENTS.onLibraryInvalidated, null);
      return library.snapshot.bookmarks.length;
    },
    get_preview_counts: () => refresh.counts(),
    get_preview_refresh: () => refresh.report(),
    start_preview_refresh: (a) => refresh.start(a.ids, a.scope),
    stop_preview_refresh: () => refresh.stop(),
  };
}
