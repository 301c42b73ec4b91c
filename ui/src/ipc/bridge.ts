// The shell's command bridge as the page sees it. Inside the program the shell defines
// window.__TESSALY_BRIDGE__ before the page's scripts run; in a plain browser it is absent.
import { toCommandError } from "./errors";

/** Removes a subscription; `ready` settles once the shell has registered it. */
export type Unlisten = (() => void) & { ready?: Promise<void> };
export type EventHandler = (payload: unknown) => void;

export interface Bridge {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: EventHandler): Promise<number>;
  unlisten(event: string, id: number): Promise<void>;
}

declare global {
  interface Window {
    __TESSALY_BRIDGE__?: Bridge;
    __TESSALY__?: unknown;
  }
}

export function findBridge(): Bridge | undefined {
  if (typeof window === "undefined") return undefined;
  const bridge = window.__TESSALY_BRIDGE__;
  return bridge && typeof bridge.invoke === "function" ? bridge : undefined;
}

/** Invokes a named command; every failure becomes a CommandError. */
export async function callCommand(
  command: string,
  args: Record<string, unknown> = {},
  bridge: Bridge | undefined = findBridge(),
): Promise<unknown> {
  if (!bridge) throw toCommandError(`Command ${command} called without the program's bridge`);
  try {
    return await bridge.invoke(command, args ?? {});
  } catch (error) {
    throw toCommandError(error);
  }
}

/**
 * Subscribes to a program event. The handler gets the payload only. Unsubscribing takes
 * effect at once: a payload that arrives before the shell confirmed the removal is dropped.
 */
export function listenEvent(
  event: string,
  handler: EventHandler,
  bridge: Bridge | undefined = findBridge(),
): Unlisten {
  if (!bridge) return Object.assign(() => {}, { ready: Promise.resolve() });
  let active = true;
  const registered = bridge
    .listen(event, (payload) => {
      if (active) handler(payload);
    })
    .then(
      (id) => id,
      (error: unknown) => {
        console.error(`Listening to ${event} failed:`, error);
        return undefined;
      },
    );
  const unlisten = () => {
    if (!active) return;
    active = false;
    void registered.then((id) => {
      if (id === undefined) return;
      bridge.unlisten(event, id).catch((error: unknown) => {
        console.error(`Removing the listener of ${event} failed:`, error);
      });
    });
  };
  return Object.assign(unlisten, { ready: registered.then(() => undefined) });
}
