import { describe, expect, it } from "vitest";
import { ProgressSaver, scrollProgress, type Clock } from "../../src/reading/progress";

/** A clock the test moves by hand, so that nothing depends on how fast the machine is. */
function handClock() {
  let now = 0;
  let timers: { at: number; run: () => void }[] = [];
  const clock: Clock = {
    now: () => now,
    after: (ms, run) => {
      const timer = { at: now + ms, run };
      timers.push(timer);
      return () => (timers = timers.filter((t) => t !== timer));
    },
  };
  const advance = (ms: number) => {
    now += ms;
    for (const due of timers.filter((t) => t.at <= now)) {
      timers = timers.filter((t) => t !== due);
      due.run();
    }
  };
  return { clock, advance };
}

function saver(start = 0, fail = false) {
  const { clock, advance } = handClock();
  const sent: number[] = [];
  const s = new ProgressSaver(start, (p) => (sent.push(p), fail ? Promise.reject(new Error("gone")) : Promise.resolve(null)), clock);
  return { s, sent, advance };
}

describe("reading progress", () => {
  it("is the share scrolled, and 1 within two pixels of the end", () => {
    expect([scrollProgress(0, 3000, 1000), scrollProgress(1000, 3000, 1000), scrollProgress(1998, 3000, 1000), scrollProgress(0, 800, 1000)]).toEqual([0, 0.5, 1, 1]);
  });

  it("sends at most once every two seconds, the latest value after the wait", () => {
    const { s, sent, advance } = saver();
    s.update(0.1);
    s.update(0.2);
    s.update(0.3);
    expect(sent).toEqual([0.1]);
    advance(1999);
    expect(sent).toEqual([0.1]);
    advance(1);
    expect(sent).toEqual([0.1, 0.3]);
  });

  it("leaves out steps smaller than 0.01 but always sends the end", () => {
    const { s, sent, advance } = saver(0.99);
    s.update(0.994);
    s.update(0.995);
    advance(5000);
    expect(sent).toEqual([]);
    s.update(1);
    expect(sent).toEqual([1]);
    s.update(0.5);
    advance(5000);
    expect(sent).toEqual([1]);
  });

  it("drops a failed save and sends the newer value next", async () => {
    const { s, sent, advance } = saver(0, true);
    s.update(0.2);
    await Promise.resolve();
    advance(2000);
    s.update(0.205);
    expect(sent).toEqual([0.2, 0.205]);
  });

  it("knows its own values when they come back within ten seconds", () => {
    const { s, advance } = saver();
    s.update(0.4);
    expect(s.isEcho(0.4)).toBe(true);
    expect(s.isEcho(0.5)).toBe(false);
    advance(10_001);
    expect(s.isEcho(0.4)).toBe(false);
  });
});
