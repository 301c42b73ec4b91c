import { describe, expect, it } from "vitest";
import type { LinkPreview } from "../../src/ipc/records";
import { feedOfferOf, feedPace, relativeTime } from "../../src/views/adding/feedOffer";
import { fileRefusal, LARGEST_IMPORT_BYTES } from "../../src/views/adding/droppedFile";
import { followErrorText } from "../../src/views/adding/followText";
import { plainHttpOf } from "../../src/views/adding/useLookup";
import { textToLink } from "../../src/library/links";
import { CommandError } from "../../src/ipc/errors";
import type { TFunction } from "i18next";

const page = (over: Partial<LinkPreview> = {}): LinkPreview => ({
  url: "https://blog.example.com/",
  metadata: { title: "A blog", description: null, image_url: null, favicon_url: null, site_name: "Example Blog", domain: "blog.example.com" },
  feeds: [],
  is_feed: false,
  subscribed_uid: null,
  ...over,
});
const rss = (url: string) => ({ url, title: null, kind: "rss" as const });

describe("feed offer of a looked-at page", () => {
  it.each([
    ["no feeds", page(), { kind: "none" }],
    ["the address followed", page({ subscribed_uid: "u1", is_feed: true }), { kind: "followed", uid: "u1", site: "Example Blog" }],
    ["a named feed followed", page({ feeds: [rss("https://blog.example.com/feed.xml")] }), { kind: "followed", uid: "u2", site: "Example Blog" }],
    ["a feed itself, naming none", page({ is_feed: true, metadata: { ...page().metadata, title: "Posts", site_name: null } }),
      { kind: "feed", candidates: [{ url: "https://blog.example.com/", title: "Posts", kind: "rss" }], site: "Posts" }],
    ["feeds named", page({ feeds: [rss("https://blog.example.com/a.xml"), rss("https://blog.example.com/b.xml")] }),
      { kind: "offer", candidates: [rss("https://blog.example.com/a.xml"), rss("https://blog.example.com/b.xml")], site: "Example Blog" }],
  ])("%s", (_, record, offer) => {
    expect(feedOfferOf(record, [{ uid: "u2", url: "https://blog.example.com/feed.xml/" }])).toEqual(offer);
  });
});

describe("feed pace and age", () => {
  it.each([
    [3.4, { key: "add.feedPerDay", count: 3 }],
    [1, { key: "add.feedPerDay", count: 1 }],
    [0.5, { key: "add.feedPerWeek", count: 4 }],
    [0.01, { key: "add.feedPerWeek", count: 1 }],
    [0, null],
    [null, null],
    [Number.NaN, null],
  ])("%s posts a day read %j", (perDay, pace) => {
    expect(feedPace(perDay)).toEqual(pace);
  });
  it("says the age in the largest whole unit", () => {
    const now = Date.parse("2026-03-10T12:00:00Z");
    expect(relativeTime("2026-03-10T09:00:00Z", "en", now)).toBe("3 hours ago");
    expect(relativeTime("2026-03-09T12:00:00Z", "en", now)).toBe("yesterday");
  });
});

describe("a file dropped on the add dialog", () => {
  it.each([
    [LARGEST_IMPORT_BYTES + 1, true, { key: "add.dropImportTooBig", values: { size: 256 } }],
    [1000, false, { key: "add.dropImportOther" }],
    [1000, true, null],
  ])("of %d bytes (importer %s) is refused with %j", (size, importer, refusal) => {
    expect(fileRefusal({ size }, importer)).toEqual(refusal);
  });
});

describe("the plain http address offered when https does not answer", () => {
  it.each([
    ["example.com:8080/feed", "http://example.com:8080/feed"],
    ["localhost:8080/admin", "http://localhost:8080/admin"],
    ["news.example.org", "http://news.example.org/"],
    // Typed with its scheme, the person chose https.
    ["https://example.com:8080/feed", null],
    ["http://example.com/feed", null],
  ])("%j offers %j", (typed, plain) => {
    expect(plainHttpOf(typed, textToLink(typed))).toBe(plain);
  });
  it("offers nothing without a link", () => expect(plainHttpOf("not a link", null)).toBeNull());
});

describe("the follow dialog's own error texts", () => {
  const t = ((key: string, values?: Record<string, unknown>) => (values ? `${key} ${JSON.stringify(values)}` : key)) as unknown as TFunction;
  it.each([
    [new CommandError("network", "The page could not be read", "no_connection"), "follow.error.unreadable"],
    [new CommandError("network", "The site did not answer in time", "service_failed"), "follow.error.noAnswer"],
    [new CommandError("invalid_request", "Pages on this computer or the local network are not requested", "unsupported_url"), "follow.error.notPublic"],
    [new CommandError("invalid_request", "Not a valid link", "invalid_url"), "follow.error.notLink"],
    // Nothing about following: the shared text.
    [new CommandError("database_busy", "busy"), "errors.database_busy"],
  ])("%s reads %s", (error, key) => {
    expect(followErrorText(t, error)).toBe(key);
  });
});
