// The assistant access the program reports: off, reading, or reading and adding, and the last
// request an assistant made. Follows the program's `mcp-status` event.
import { useEffect, useState } from "react";
import { desktopApi } from "../../ipc/client";

export type McpAccess = "off" | "read" | "read_and_add";

export interface McpStatus {
  access: McpAccess;
  mode: McpAccess | null;
  last_client: string | null;
  last_at: string | null;
}

export interface McpSetup {
  server: string;
  installed: boolean;
  claude_code: string;
  codex: string;
  json: string;
}

export function isMcpStatus(value: unknown): value is McpStatus {
  const access = (value as McpStatus | null)?.access;
  return access === "off" || access === "read" || access === "read_and_add";
}

export function useMcpStatus(wanted = true) {
  const [value, setValue] = useState<McpStatus | null>(null);
  useEffect(() => {
    if (!wanted || !desktopApi) return;
    let live = true;
    desktopApi.getMcpStatus().then(
      (answer) => live && isMcpStatus(answer) && setValue(answer),
      () => {},
    );
    const stop = desktopApi.onMcpStatus((payload) => isMcpStatus(payload) && setValue(payload));
    return () => {
      live = false;
      stop();
    };
  }, [wanted]);
  return { value };
}
