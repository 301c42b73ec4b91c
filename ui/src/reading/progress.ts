// Reading progress of the article in reading mode: measured from the scroll position, only ever
// growing, and sent to the program in few, spaced steps. A failed send is dropped; the next step
// carries the newer value.

export const PROGRESS_INTERVAL_MS = 2000;
export const ECHO_MS = 10_000;
const STEP = 0.01;
const END_PX = 2;

/** Progress of a scrolled box: its share scrolled, and 1 once within two pixels of the end. */
export function scrollProgress(top: number, scrollHeight: number, clientHeight: number): number {
  const room = scrollHeight - clientHeight;
  if (room - top <= END_PX) return 1;
  return Math.min(1, Math.max(0, top / room));
}

export interface Clock {
  now(): number;
  after(ms: number, run: () => void): () => void;
}

export const realClock: Clock = {
  now: () => Date.now(),
  after: (ms, run) => {
    const timer = setTimeout(run, ms);
    return () => clearTimeout(timer);
  },
};

export class ProgressSaver {
  private best: number;
  private confirmed: number;
  private lastSentAt = -Infinity;
  private waiting: (() => void) | null = null;
  private readonly sentValues: { value: number; at: number }[] = [];

  constructor(
    start: number,
    private readonly send: (progress: number) => Promise<unknown>,
    private readonly clock: Clock = realClock,
  ) {
    this.best = start;
    this.confirmed = start;
  }

  /** The highest progress seen, which the article starts from when it is opened again. */
  get progress(): number {
    return this.best;
  }

  update(progress: number): void {
    if (progress <= this.best) return;
    this.best = progress;
    this.consider();
  }

  /** Whether a progress the program reports is one this page sent a moment ago. */
  isEcho(progress: number): boolean {
    const since = this.clock.now() - ECHO_MS;
    return this.sentValues.some((s) => s.at >= since && Math.abs(s.value - progress) < 1e-9);
  }

  /** Starts again from `progress`, as when the program put the bookmark back at the start. */
  reset(progress: number): void {
    this.stop();
    this.best = progress;
    this.confirmed = progress;
  }

  stop(): void {
    this.waiting?.();
    this.waiting = null;
  }

  private consider(): void {
    const worth = this.best - this.confirmed >= STEP - 1e-9 || (this.best === 1 && this.confirmed < 1);
    if (!worth || this.waiting) return;
    const wait = this.lastSentAt + PROGRESS_INTERVAL_MS - this.clock.now();
    if (wait > 0) {
      this.waiting = this.clock.after(wait, () => {
        this.waiting = null;
        this.consider();
      });
      return;
    }
    const value = this.best;
    const before = this.confirmed;
    this.confirmed = value;
    this.lastSentAt = this.clock.now();
    this.sentValues.push({ value, at: this.lastSentAt });
    while (this.sentValues.length > 20) this.sentValues.shift();
    this.send(value).catch(() => {
      if (this.confirmed === value) this.confirmed = before;
    });
  }
}
