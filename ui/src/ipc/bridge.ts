// The shell's command bridge as the page sees it. Inside the program the shell defines
// window.__TESSALY_BRIDGE__ before the page's scripts run; in a plain browser it is absent.
import { toCommandError } from "./errors";

/** Removes a subscription; `ready` settles once it stands. */
export type Unlisten = (() => void) & { ready?: Promise<void> };
export type EventHandler = (payload: unknown) => void;

export interface Bridge {
  /** A program command: resolves with its JSON result, rejects with the error record or a text. */
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  /** A granted shell operation such as "window.minimize" or "app.version". */
  shell(operation: string, args: Record<string, unknown>): Promise<unknown>;
  /** A program event; the handler gets the payload only. Answers a function that unsubscribes. */
  listen(event: string, handler: EventHandler): () => void;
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

/** Runs a shell operation; every failure becomes a CommandError. */
export async function callShell(
  operation: string,
  args: Record<string, unknown> = {},
  bridge: Bridge | undefined = findBridge(),
): Promise<unknown> {
  if (!bridge) throw toCommandError(`Shell operation ${operation} called without the program's bridge`);
  try {
    return await bridge.shell(operation, args);
  } catch (error) {
    throw toCommandError(error);
  }
}

/**
 * Subscribes to a program event. The handler gets the payload only. Unsubscribing takes
 * effect at once: a payload still on its way when it happens is dropped.
 */
export function listenEvent(
  event: string,
  handler: EventHandler,
  bridge: Bridge | undefined = findBridge(),
): Unlisten {
  const ready = Promise.resolve();
  if (!bridge) return Object.assign(() => {}, { ready });
  let active = true;
  let remove: (() => void) | undefined;
  try {
    remove = bridge.listen(event, (payload) => {
      if (active) handler(payload);
    });
  } catch (error) {
    console.error(`Listening to ${event} failed:`, error);
  }
  const unlisten = () => {
    if (!active) return;
    active = false;
    try {
      remove?.();
    } catch (error) {
      console.error(`Removing the listener of ${event} failed:`, error);
    }
  };
  return Object.assign(unlisten, { ready });
}
