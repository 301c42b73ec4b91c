// The assistant access the program reports: off, reading, or reading and adding, and the last
// request an assistant made. Follows the program's `mcp-status` event.
import { useEffect, useState } from "react";
import { desktopApi } from "../../ipc/client";
import type { McpStatus } from "../../ipc/records";

export type McpAccess = McpStatus["access"];

export interface McpSetup {
  server: string;
  installed: boolean;
  claude_code: string;
  codex: string;
  json: string;
}

const ACCESS = new Set<unknown>(["off", "read", "read_and_add"]);

export function isMcpStatus(value: unknown): value is McpStatus {
  return ACCESS.has((value as McpStatus | null)?.access);
}

export function isMcpSetup(value: unknown): value is McpSetup {
  const setup = value as McpSetup | null;
  return typeof setup?.installed === "boolean" && [setup.server, setup.claude_code, setup.codex, setup.json].every((text) => typeof text === "string");
}

/** The access turning assistants on asks for: the last one chosen, reading when none was. */
export function accessToTurnOn(status: McpStatus | null): McpAccess {
  return status?.mode === "read_and_add" ? "read_and_add" : "read";
}

/**
 * The status as the program last said it, from its answer or its event; `take` puts in the answer
 * of a change, so the page never shows an access the program does not hold.
 */
export function useMcpStatus(wanted = true) {
  const [value, setValue] = useState<McpStatus | null>(null);
  useEffect(() => {
    if (!wanted || !desktopApi) return;
    let live = true;
    // Subscribed first, so an event sent while the status is read is not missed.
    const stop = desktopApi.onMcpStatus((payload) => isMcpStatus(payload) && setValue(payload));
    desktopApi.getMcpStatus().then(
      (answer) => live && isMcpStatus(answer) && setValue(answer),
      () => {},
    );
    return () => {
      live = false;
      stop();
    };
  }, [wanted]);
  const take = (answer: unknown) => isMcpStatus(answer) && setValue(answer);
  return { value, take };
}
