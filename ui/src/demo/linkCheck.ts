// The demo's link check: one bookmark every 40 ms (or the step a test gives), its outcome drawn
// from a hash of the address, as the program's run reports it. Results and the run live in memory
// only.
import type { Bookmark, LinkCheckProgress, LinkCheckReport, LinkCheckResult } from "../ipc/records";
import { CommandError } from "../ipc/errors";
import type { DemoLibrary } from "./library";

export const LINK_STEP_MS = 40;
const WRITE_EVERY = 5;

type Outcome = Omit<LinkCheckResult, "bookmark" | "conflict"> & { kind: "ok" | "gone" | "moved" | "failed" | "local" };

/** The demo's hash of an address: from 7, times 31 plus each code point's first UTF-16 unit, kept to 32 bits. */
export function addressHash(url: string, start = 7): number {
  let hash = start;
  for (const point of url) hash = (Math.imul(hash, 31) + point.charCodeAt(0)) >>> 0;
  return hash;
}

function isLocal(url: string): boolean {
  let host = "";
  try {
    host = new URL(url).hostname;
  } catch {
    return false;
  }
  return host === "localhost" || host.endsWith(".local") || /^(127\.|10\.|192\.168\.)/.test(host);
}

export function outcomeOf(url: string, checkedAt: string): Outcome {
  const base = { status: null, reason: null, target: null, checked_at: checkedAt } as const;
  if (isLocal(url)) return { ...base, kind: "local" };
  switch (addressHash(url) % 12) {
    case 0:
      return { ...base, kind: "gone", status: 404 };
    case 1:
      return { ...base, kind: "gone", status: 410 };
    case 2: {
      const moved = new URL(url);
      moved.pathname = `/moved${moved.pathname}`;
      return { ...base, kind: "moved", status: 301, target: moved.toString() };
    }
    case 3:
      return { ...base, kind: "failed", reason: "timeout" };
    case 4:
      return { ...base, kind: "failed", status: 503, reason: "status" };
    default:
      return { ...base, kind: "ok", status: 200 };
  }
}

const checkable = (b: Bookmark) => b.deleted_at === null && /^https?:/i.test(b.url);

export class DemoLinkCheck {
  private results = new Map<number, Outcome & { url: string }>();
  private state: LinkCheckReport["state"] = "idle";
  private queue: number[] = [];
  private done = 0;
  private total = 0;
  private timer: ReturnType<typeof setInterval> | undefined;
  private finishedAt: string | null = null;
  private begunAt: string | null = null;

  constructor(
    private readonly library: DemoLibrary,
    private readonly send: (progress: LinkCheckProgress) => void,
    private readonly stepMs = LINK_STEP_MS,
  ) {}

  private live(): Bookmark[] {
    return this.library.snapshot.bookmarks.filter(checkable);
  }

  /** The result still standing for a bookmark: its address must be the one that was checked. */
  private resultOf(b: Bookmark) {
    const result = this.results.get(b.id);
    return result && result.url === b.url ? result : undefined;
  }

  /** The number of results that need a look (gone, moved, failed), for the sidebar. */
  linkCount(): number {
    return this.live().filter((b) => ["gone", "moved", "failed"].includes(this.resultOf(b)?.kind ?? "")).length;
  }

  report(): LinkCheckReport {
    const live = this.live();
    const saved = new Set(this.library.snapshot.bookmarks.filter((b) => b.deleted_at === null).map((b) => b.url));
    const groups: Record<"gone" | "moved" | "failed", LinkCheckResult[]> = { gone: [], moved: [], failed: [] };
    let open = 0;
    let local = 0;
    let checked = 0;
    for (const b of live) {
      const r = this.resultOf(b);
      if (!r) continue;
      checked++;
      if (r.kind === "ok") open++;
      else if (r.kind === "local") local++;
      else
        groups[r.kind].push({
          bookmark: { ...b },
          status: r.status,
          reason: r.reason,
          target: r.target,
          conflict: r.kind === "moved" && r.target !== null && saved.has(r.target),
          checked_at: r.checked_at,
        });
    }
    return {
      state: this.state,
      done: this.done,
      total: this.total,
      eta_seconds: this.state === "running" ? this.eta() : null,
      finished_at: this.finishedAt,
      library: live.length,
      open,
      local,
      unchecked: live.length - checked,
      ...groups,
    };
  }

  private eta(): number {
    return Math.ceil(((this.total - this.done) * this.stepMs) / 1000);
  }

  private progress(written: boolean): LinkCheckProgress {
    return { state: this.state, done: this.done, total: this.total, eta_seconds: this.state === "running" ? this.eta() : null, written, error: null };
  }

  start(ids: unknown, resume: unknown): null {
    if (this.state === "running") return null;
    const live = this.live();
    if (resume === true && this.queue.length > 0) {
      // Carries on where it stopped; a whole-library run skips what was checked since it began.
      const since = this.begunAt ?? "";
      this.queue = this.queue.filter((id) => {
        const b = live.find((x) => x.id === id);
        const r = b && this.resultOf(b);
        return b !== undefined && !(r && r.checked_at >= since);
      });
    } else {
      const wanted = Array.isArray(ids) ? new Set(ids) : null;
      this.queue = live.filter((b) => wanted === null || wanted.has(b.id)).map((b) => b.id);
      this.done = 0;
      this.total = this.queue.length;
      this.begunAt = wanted === null ? new Date().toISOString() : this.begunAt;
    }
    if (this.queue.length === 0 && this.total === 0) throw new CommandError("invalid_request", "There are no links to check");
    this.state = "running";
    this.timer = setInterval(() => this.step(), this.stepMs);
    return null;
  }

  private step(): void {
    const id = this.queue.shift();
    const b = this.live().find((x) => x.id === id);
    if (b) {
      const now = new Date().toISOString();
      this.results.set(b.id, { ...outcomeOf(b.url, now), url: b.url });
    }
    if (id !== undefined) this.done++;
    if (this.queue.length === 0) {
      clearInterval(this.timer);
      this.state = "idle";
      this.finishedAt = new Date().toISOString();
      this.send(this.progress(true));
      return;
    }
    this.send(this.progress(this.done % WRITE_EVERY === 0));
  }

  stop(): null {
    if (this.state !== "running") return null;
    clearInterval(this.timer);
    this.state = "stopped";
    this.send(this.progress(true));
    return null;
  }

  /** Moved addresses replaced by their new ones; those whose new address is already saved are skipped. */
  replace(ids: unknown) {
    const wanted = new Set(Array.isArray(ids) ? ids : []);
    const moves: { id: number; url: string }[] = [];
    let skipped = 0;
    const saved = new Set(this.library.snapshot.bookmarks.filter((b) => b.deleted_at === null).map((b) => b.url));
    for (const b of this.live()) {
      const r = this.resultOf(b);
      if (!wanted.has(b.id) || r?.kind !== "moved" || !r.target) continue;
      if (saved.has(r.target)) skipped++;
      else {
        moves.push({ id: b.id, url: r.target });
        saved.add(r.target);
      }
    }
    const command = this.library.replaceAddresses(moves);
    return { replaced: moves.length, skipped, address: moves.length === 1 ? moves[0]!.url : null, command };
  }
}
