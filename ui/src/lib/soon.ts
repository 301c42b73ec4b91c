// Work that is asked for many times in a row runs once, a fixed time after the first ask: a burst
// costs one run, and a steady stream of asks cannot put it off for ever.
export interface Soon {
  ask(): void;
  cancel(): void;
}

export function afterFirstAsk(run: () => void, delayMs: number): Soon {
  let timer: ReturnType<typeof setTimeout> | undefined;
  return {
    ask() {
      if (timer !== undefined) return;
      timer = setTimeout(() => {
        timer = undefined;
        run();
      }, delayMs);
    },
    cancel() {
      clearTimeout(timer);
      timer = undefined;
    },
  };
}
