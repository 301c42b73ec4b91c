// The page's catalogue against program.json, which tools/page_catalogue writes from the program's
// command table and event list: every served command declared with the keys the program reads,
// every other declared command on the not-served list, and the same events on both sides.
import { describe, expect, it } from "vitest";
import program from "../../src/ipc/program.json";
import {
  COMMANDS,
  DESKTOP_COMMANDS,
  DESKTOP_EVENTS,
  DIRECT_COMMANDS,
  EVENTS,
  NOT_SERVED,
  OPEN_REQUEST_EVENT,
} from "../../src/ipc/catalogue";

interface Served {
  commands: Record<string, readonly string[]>;
  events: readonly string[];
}
interface Declared {
  /** Commands with their argument keys in the page's order. */
  commands: Record<string, readonly string[]>;
  /** Commands called by name alone, whose keys the page does not list. */
  direct: readonly string[];
  notServed: ReadonlySet<string>;
  events: readonly string[];
}

/** What differs between the two sides, one line each. */
function differences(served: Served, page: Declared): string[] {
  const found: string[] = [];
  const declared = new Set([...Object.keys(page.commands), ...page.direct]);
  for (const name of Object.keys(served.commands))
    if (!declared.has(name)) found.push(`${name}: served by the program, not declared by the page`);
  for (const name of declared) {
    const keys = served.commands[name];
    if (keys === undefined) {
      if (!page.notServed.has(name)) found.push(`${name}: declared by the page, not served and not on the not-served list`);
      continue;
    }
    if (page.notServed.has(name)) found.push(`${name}: served by the program, still on the not-served list`);
    const pageKeys = page.commands[name];
    if (pageKeys && pageKeys.join() !== keys.join())
      found.push(`${name}: the page sends [${pageKeys.join(", ")}], the program reads [${keys.join(", ")}]`);
  }
  for (const name of page.notServed)
    if (!declared.has(name)) found.push(`${name}: on the not-served list, not declared by the page`);
  for (const event of served.events)
    if (!page.events.includes(event)) found.push(`${event}: sent by the program, not heard by the page`);
  for (const event of page.events)
    if (!served.events.includes(event)) found.push(`${event}: heard by the page, not sent by the program`);
  return found;
}

const PAGE: Declared = {
  commands: { ...COMMANDS, ...DESKTOP_COMMANDS },
  direct: DIRECT_COMMANDS,
  notServed: NOT_SERVED,
  events: [...Object.values(EVENTS), ...Object.values(DESKTOP_EVENTS), OPEN_REQUEST_EVENT],
};

describe("the page's catalogue", () => {
  it("agrees with what the program serves and sends", () => {
    expect(differences(program, PAGE)).toEqual([]);
  });

  it("is declared once: no command in two groups", () => {
    const names = [...Object.keys(COMMANDS), ...Object.keys(DESKTOP_COMMANDS), ...DIRECT_COMMANDS];
    expect(names.filter((name, index) => names.indexOf(name) !== index)).toEqual([]);
  });

  const served: Served = { commands: { get_tags: [], rename_collection: ["id", "name"] }, events: ["library-status"] };
  const page: Declared = {
    commands: { get_tags: [], rename_collection: ["id", "name"], export_library: ["format"] },
    direct: [],
    notServed: new Set(["export_library"]),
    events: ["library-status"],
  };
  it.each([
    ["the two sides as they agree", served, page, []],
    [
      "a command added to the program only",
      { ...served, commands: { ...served.commands, get_domains: [] } },
      page,
      ["get_domains: served by the program, not declared by the page"],
    ],
    [
      "a command added to the page only",
      served,
      { ...page, commands: { ...page.commands, list_feeds: [] } },
      ["list_feeds: declared by the page, not served and not on the not-served list"],
    ],
    [
      "a command the program serves now",
      { ...served, commands: { ...served.commands, export_library: ["format"] } },
      page,
      ["export_library: served by the program, still on the not-served list"],
    ],
    [
      "an argument key spelt apart",
      served,
      { ...page, commands: { ...page.commands, rename_collection: ["id", "title"] } },
      ["rename_collection: the page sends [id, title], the program reads [id, name]"],
    ],
    [
      "a stale entry on the not-served list",
      served,
      { ...page, notServed: new Set(["export_library", "sync_now"]) },
      ["sync_now: on the not-served list, not declared by the page"],
    ],
    [
      "an event on one side only",
      { ...served, events: ["library-status", "feeds-changed"] },
      { ...page, events: ["library-status", "feed-changed"] },
      ["feeds-changed: sent by the program, not heard by the page", "feed-changed: heard by the page, not sent by the program"],
    ],
  ] as const)("finds %s", (_, program, declared, wanted) => {
    expect(differences(program, declared)).toEqual(wanted);
  });
});
