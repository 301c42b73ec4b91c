import { afterEach, describe, expect, it, vi } from "vitest";
import type { Bridge } from "../../src/ipc/bridge";

// Arguments for the methods that shape their own; every other method takes its keys positionally.
const ARGS: Record<string, unknown[]> = {
  getBookmarks: [{}],
  getBookmarkIds: [{}],
  addBookmark: [{ url: "https://a.example/" }],
  updateBookmark: [1, {}],
  startPreviewRefresh: [{ ids: [1] }],
};

async function loadClient(bridge: Bridge | undefined) {
  vi.resetModules();
  vi.stubGlobal("window", { __TESSALY_BRIDGE__: bridge, __TESSALY__: { platform: "desktop", capabilities: {} } });
  const createDemo = vi.fn(() => ({ api: { demo: true }, desktopApi: { demo: true } }));
  vi.doMock("../../src/demo/store", () => ({ createDemo }));
  const client = await import("../../src/ipc/client");
  return { client, createDemo };
}

afterEach(() => {
  vi.doUnmock("../../src/demo/store");
  vi.unstubAllGlobals();
});

describe("the store the page talks to", () => {
  it("inside the program sends every method of both APIs over the bridge and never builds the demo", async () => {
    const reached: string[] = [];
    const bridge: Bridge = {
      invoke: vi.fn(async (command: string) => void reached.push(command)),
      shell: vi.fn(async (operation: string) => void reached.push(operation)),
      listen: vi.fn((event: string) => {
        reached.push(event);
        return () => {};
      }),
    };
    const { client, createDemo } = await loadClient(bridge);
    expect(client.demoStore).toBeUndefined();
    const missed: string[] = [];
    for (const target of [client.api, client.desktopApi] as unknown as Record<string, (...a: unknown[]) => unknown>[]) {
      for (const [name, method] of Object.entries(target)) {
        const before = reached.length;
        await Promise.resolve(method(...(ARGS[name] ?? []))).catch(() => {});
        if (reached.length === before) missed.push(name);
      }
    }
    expect(missed).toEqual([]);
    expect(createDemo).not.toHaveBeenCalled();
  });

  it("in a plain browser answers from the demo store, built once", async () => {
    const { client, createDemo } = await loadClient(undefined);
    expect(createDemo).toHaveBeenCalledTimes(1);
    expect(client.api).toEqual({ demo: true });
    expect(client.demoStore).toBeDefined();
  });
});
