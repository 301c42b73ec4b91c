// Mounting a screenful of cards takes longer than a frame on a busy machine, so rows that come into
// view by a jump (a fling, a drag of the scrollbar) are filled a few cards per frame: the rows in
// view first, from the top, then the extra rows drawn around the view.

export interface Frames {
  request(run: () => void): number;
  cancel(handle: number): void;
}

interface Waiting {
  order: number;
  cards: number;
  fill(): void;
}

export class FillQueue {
  private readonly waiting = new Map<object, Waiting>();
  /** Rows let in whose cards are not on screen yet; no more are let in until they are. */
  private readonly unsettled = new Set<object>();
  /** Cards let in since the last frame began; all of them are drawn in the coming frame. */
  private spent = 0;
  private handle: number | null = null;

  constructor(
    private readonly perFrame: number,
    private readonly frames: Frames,
  ) {}

  /** Whether a row in view may show its cards in the frame that shows the row; counted if so. */
  now(cards: number): boolean {
    if (this.unsettled.size > 0 || !this.fits(cards)) return false;
    this.spent += cards;
    this.tick();
    return true;
  }

  /**
   * Queues a row (or moves it, with a new order) until its turn, when `fill` is called. Lower
   * orders go first; at least one row goes per frame.
   */
  wait(row: object, order: number, cards: number, fill: () => void): void {
    this.waiting.set(row, { order, cards, fill });
    this.tick();
  }

  /** A row left the list or shows its cards now. */
  done(row: object): void {
    this.waiting.delete(row);
    this.unsettled.delete(row);
  }

  stop(): void {
    if (this.handle !== null) this.frames.cancel(this.handle);
    this.handle = null;
  }

  private fits(cards: number): boolean {
    return this.spent === 0 || this.spent + cards <= this.perFrame;
  }

  private tick(): void {
    if (this.handle === null) this.handle = this.frames.request(this.frame);
  }

  private readonly frame = () => {
    this.handle = null;
    this.spent = 0;
    if (this.unsettled.size === 0) {
      const turn = [...this.waiting].sort((a, b) => a[1].order - b[1].order);
      for (const [row, { cards, fill }] of turn) {
        if (!this.fits(cards)) break;
        this.spent += cards;
        this.waiting.delete(row);
        this.unsettled.add(row);
        fill();
      }
    }
    if (this.waiting.size > 0) this.tick();
  };
}
