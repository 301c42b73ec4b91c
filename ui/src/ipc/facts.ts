// What this build and platform can do, read once from window.__TESSALY__.
import { findBridge } from "./bridge";

export interface Capabilities {
  file_manager: boolean;
  tray: boolean;
  autostart: boolean;
  updates: "self" | "store" | "none";
  browser_capture: boolean;
  mcp: boolean;
  quit: boolean;
  folder_picker: boolean;
  share_intake: boolean;
  haptics: boolean;
  icon_service: boolean;
  /** The build has a feedback service to send messages to. */
  feedback: boolean;
}

export interface AppFacts {
  platform: string;
  phone: boolean;
  desktop: boolean;
  capabilities: Capabilities;
  insideProgram: boolean;
}

/** Stands in for the program's record in a plain browser: every desktop capability on. */
export const BROWSER_RECORD = {
  platform: "desktop",
  capabilities: {
    file_manager: true,
    tray: true,
    autostart: true,
    updates: "self",
    browser_capture: true,
    mcp: true,
    quit: true,
    folder_picker: true,
    share_intake: false,
    haptics: false,
    icon_service: true,
    feedback: true,
  } satisfies Capabilities,
};

export function deriveFacts(record: unknown, insideProgram: boolean): AppFacts {
  const source = (typeof record === "object" && record !== null ? record : BROWSER_RECORD) as {
    platform?: unknown;
    capabilities?: Partial<Capabilities>;
  };
  const platform = typeof source.platform === "string" ? source.platform : "desktop";
  const capabilities = { ...BROWSER_RECORD.capabilities, ...(source.capabilities ?? {}) };
  return {
    platform,
    phone: platform !== "desktop",
    desktop: platform === "desktop",
    capabilities,
    insideProgram,
  };
}

export const facts: AppFacts = deriveFacts(
  typeof window === "undefined" ? undefined : window.__TESSALY__,
  findBridge() !== undefined,
);
