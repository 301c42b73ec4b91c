// The demo's preview refresh: one bookmark per step, its outcome drawn from a hash of its
// address; offline, every bookmark fails and five failures in a row end the run as offline.
import type { Bookmark, PreviewCounts, PreviewRefreshProgress } from "../ipc/records";
import { CommandError } from "../ipc/errors";
import { addressHash } from "./linkCheck";
import type { DemoLibrary } from "./library";

const OFFLINE_AFTER = 5;

/** A preview is missing without a picture or a site name, as the program counts it. */
const missingPreview = (b: Bookmark) => !b.image_url || !b.site_name;

function idle(): PreviewRefreshProgress {
  return { started_at: null, state: "idle", done: 0, total: 0, updated: 0, unchanged: 0, failed: 0, check_ids: [] };
}

export class DemoPreviewRefresh {
  private run = idle();
  private queue: number[] = [];
  private failedInRow: number[] = [];
  private timer: ReturnType<typeof setInterval> | undefined;

  constructor(
    private readonly library: DemoLibrary,
    private readonly send: (run: PreviewRefreshProgress) => void,
    private readonly stepMs: number,
    private readonly offline: boolean,
    /** Hands the bookmarks that failed to a link check. */
    private readonly check: (ids: number[]) => void,
  ) {}

  private live(): Bookmark[] {
    return this.library.snapshot.bookmarks.filter((b) => b.deleted_at === null);
  }

  counts(): PreviewCounts {
    const live = this.live();
    return { missing: live.filter(missingPreview).length, all: live.length };
  }

  report(): PreviewRefreshProgress {
    return { ...this.run, check_ids: [...this.run.check_ids] };
  }

  start(ids: unknown, scope: unknown): PreviewRefreshProgress {
    const live = this.live();
    const wanted = Array.isArray(ids) ? new Set(ids) : null;
    const chosen = live
      .filter((b) => (wanted ? wanted.has(b.id) : scope === "all" || (scope === "missing" && missingPreview(b))))
      .map((b) => b.id);
    if (wanted === null && scope !== "all" && scope !== "missing") throw new CommandError("invalid_request", "Choose the bookmarks or a scope");
    if (this.run.state === "running") {
      // A running refresh takes the new bookmarks on.
      const added = chosen.filter((id) => !this.queue.includes(id));
      this.queue.push(...added);
      this.run.total += added.length;
      return this.report();
    }
    if (chosen.length === 0) throw new CommandError("invalid_request", "There are no previews to refresh");
    this.queue = chosen;
    this.failedInRow = [];
    this.run = { ...idle(), state: "running", started_at: new Date().toISOString(), total: chosen.length };
    this.timer = setInterval(() => this.step(), this.stepMs);
    this.send(this.report());
    return this.report();
  }

  private step(): void {
    const id = this.queue.shift();
    const bookmark = this.live().find((b) => b.id === id);
    if (id !== undefined) this.run.done++;
    if (bookmark) {
      const outcome = this.offline ? 0 : addressHash(bookmark.url, 11) % 8;
      if (outcome === 0) {
        this.run.failed++;
        this.run.check_ids.push(bookmark.id);
        this.failedInRow.push(bookmark.id);
      } else {
        this.failedInRow = [];
        if (outcome <= 2) this.run.unchanged++;
        else {
          this.run.updated++;
          this.library.previewRefreshed(bookmark.id);
        }
      }
    }
    if (this.offline && this.failedInRow.length >= OFFLINE_AFTER) {
      // The last failures in a row tell of the connection, not of the pages: they are not counted.
      this.run.done -= this.failedInRow.length;
      this.run.failed -= this.failedInRow.length;
      this.run.check_ids = this.run.check_ids.filter((x) => !this.failedInRow.includes(x));
      return this.end("offline");
    }
    if (this.queue.length === 0) return this.end("done");
    this.send(this.report());
  }

  private end(state: "done" | "stopped" | "offline"): void {
    clearInterval(this.timer);
    this.timer = undefined;
    this.queue = [];
    this.run.state = state;
    this.send(this.report());
    if (state === "done" && this.run.check_ids.length > 0) this.check([...this.run.check_ids]);
  }

  stop(): null {
    if (this.run.state === "running") this.end("stopped");
    return null;
  }
}
