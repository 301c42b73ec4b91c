// Holds the person in front of the start-up screen until the library is open.
import { useCallback, useEffect, useRef, useState } from "react";
import type { Api } from "../ipc/api";
import type { LibraryStatus } from "../ipc/records";

export const ASK_AGAIN_MS = 250;
export const ASK_AFTER_FAILURE_MS = 1000;
export const WAITING_TEXT_AFTER_MS = 300;

export interface Gate {
  status: LibraryStatus;
  waiting: boolean;
  retry(): void;
  /** After a restore replaced the library file: wait for it to open again. */
  reopen(): void;
}

export function useLibraryGate(api: Api, insideProgram: boolean): Gate {
  const [status, setStatus] = useState<LibraryStatus>(
    insideProgram ? { state: "opening" } : { state: "ready", damaged: false, moved_aside: null },
  );
  const [waiting, setWaiting] = useState(false);
  const [round, setRound] = useState(0);
  const opening = status.state === "opening";
  const apiRef = useRef(api);

  useEffect(() => {
    if (!opening) return;
    let done = false;
    const timers = new Set<ReturnType<typeof setTimeout>>();
    const later = (fn: () => void, ms: number) => {
      const timer = setTimeout(() => {
        timers.delete(timer);
        fn();
      }, ms);
      timers.add(timer);
    };
    const finish = (next: LibraryStatus) => {
      if (done) return;
      done = true;
      for (const timer of timers) clearTimeout(timer);
      unlisten();
      setWaiting(false);
      setStatus(next);
    };
    const unlisten = apiRef.current.onLibraryStatus((event) => {
      if (event.state !== "opening") finish(event);
    });
    const ask = () => {
      apiRef.current.getLibraryStatus().then(
        (answer) => {
          if (done) return;
          if (answer.state === "opening") later(ask, ASK_AGAIN_MS);
          else finish(answer);
        },
        () => {
          if (!done) later(ask, ASK_AFTER_FAILURE_MS);
        },
      );
    };
    ask();
    later(() => setWaiting(true), WAITING_TEXT_AFTER_MS);
    return () => {
      done = true;
      for (const timer of timers) clearTimeout(timer);
      unlisten();
    };
  }, [opening, round]);

  const reopen = useCallback(() => {
    setWaiting(false);
    setStatus({ state: "opening" });
    setRound((n) => n + 1);
  }, []);

  const retry = useCallback(() => {
    reopen();
    apiRef.current.retryLibrary().catch(() => {
      // The status decides what happens next.
    });
  }, [reopen]);

  return { status, waiting, retry, reopen };
}
