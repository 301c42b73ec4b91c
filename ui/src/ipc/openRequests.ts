// Links and list files handed to the program from outside wait in a one-slot queue until the
// screen that handles them is free; a request that finds the slot taken is dropped with a notice.
import type { Unlisten } from "./bridge";
import { OPEN_REQUEST_EVENT } from "./catalogue";
import type { OpenRequest } from "./records";

type Handler = (request: OpenRequest) => void;

export class OpenRequestSlot {
  private busy = false;
  private handler: Handler | undefined;
  private waiting: OpenRequest | undefined;

  constructor(public onDropped: () => void) {}

  /** The screen that handles requests registers here; a request that came earlier is handed over. */
  attach(handler: Handler): () => void {
    this.handler = handler;
    const waiting = this.waiting;
    this.waiting = undefined;
    if (waiting) this.deliver(waiting);
    return () => {
      if (this.handler === handler) this.handler = undefined;
    };
  }

  offer(request: OpenRequest | null | undefined): void {
    if (!request) return;
    if (this.busy || this.waiting) {
      this.onDropped();
      return;
    }
    if (this.handler) this.deliver(request);
    else this.waiting = request;
  }

  private deliver(request: OpenRequest): void {
    this.busy = true;
    this.handler?.(request);
  }

  /** The handling screen marks the slot busy while its dialog runs, and frees it when done. */
  markBusy(): void {
    this.busy = true;
  }

  release(): void {
    this.busy = false;
  }

  get isBusy(): boolean {
    return this.busy;
  }
}

/**
 * Inside the program: listen first, then take what waits, so that requests that came before
 * the page listened are not lost; take again on every open-request event.
 */
export function followOpenRequests(
  listen: (event: string, handler: () => void) => Unlisten,
  take: () => Promise<unknown>,
  slot: OpenRequestSlot,
): () => void {
  const fetchOne = () =>
    take().then(
      (request) => slot.offer(request as OpenRequest | null),
      () => {},
    );
  const unlisten = listen(OPEN_REQUEST_EVENT, () => void fetchOne());
  void (unlisten.ready ?? Promise.resolve()).then(fetchOne);
  return unlisten;
}
