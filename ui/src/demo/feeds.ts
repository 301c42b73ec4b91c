// The demo's followed feeds and its imitation of looking at pages and feeds. The demo fetches
// nothing: what a page offers follows from its address, so that every case can be tried.
import { CommandError } from "../ipc/errors";
import type {
  DiscoveredFeed,
  FeedDestination,
  FeedHealth,
  FeedPreview,
  FeedSummary,
  LinkPreview,
  PagePreview,
} from "../ipc/records";
import { sameLink } from "../library/links";

export const FEEDS_KEY = "tessalytack.demo.feeds.v1";
const HOUR = 3_600_000;
const DESTINATIONS: readonly FeedDestination[] = ["feeds", "inbox", "notify"];

export interface DemoFeed {
  uid: string;
  url: string;
  site_url: string | null;
  title: string | null;
  feed_title: string | null;
  destination: FeedDestination;
  /** Posts a day and hours since the last post, as a look at the feed reports them. */
  per_day: number | null;
  last_hours: number | null;
}

export interface FeedsData {
  feeds: DemoFeed[];
  items: unknown[];
  fetched_at: string | null;
}

const SAMPLE_FEEDS: DemoFeed[] = [
  ["field-notes", "https://fieldnotes.example.org/feed.xml", "Field Notes", "feeds", 2.4, 5],
  ["kitchen-letters", "https://kitchenletters.example.net/rss", "Kitchen Letters", "notify", 0.3, 40],
  ["small-web", "https://smallweb.example.com/atom.xml", "Small Web Weekly", "inbox", 0.14, 70],
  ["harbour-radio", "https://harbour.example.org/podcast.xml", "Harbour Radio", "feeds", 0.5, 20],
  ["paper-trails", "https://papertrails.example.com/feed.json", "Paper Trails", "feeds", 1.1, 9],
].map(([uid, url, title, destination, per_day, last_hours]) => ({
  uid: `demo-${uid}`,
  url: url as string,
  site_url: `${new URL(url as string).origin}/`,
  title: title as string,
  feed_title: title as string,
  destination: destination as FeedDestination,
  per_day: per_day as number,
  last_hours: last_hours as number,
}));

export function sampleFeeds(scenario: string | null): FeedsData {
  return { feeds: scenario === "empty" ? [] : structuredClone(SAMPLE_FEEDS), items: [], fetched_at: null };
}

/** Every feed offline, or one sample feed failing for nine days, as the scenario asks. */
export function feedHealth(scenario: string | null, now = Date.now()): (feed: DemoFeed) => FeedHealth {
  return (feed) => {
    if (scenario === "offline") return { state: "offline" };
    if (scenario === "failing" && feed.uid === SAMPLE_FEEDS[1]!.uid)
      return { state: "failing", since: new Date(now - 9 * 24 * HOUR).toISOString(), reason: "timeout" };
    return { state: "ok" };
  };
}

function fail(code: string, message: string, detail?: string): never {
  throw new CommandError(code, message, detail);
}

/** The same small hash the demo's other imitations use, so that outcomes follow the address. */
function addressHash(text: string, start: number): number {
  let h = start;
  for (const char of text) h = (Math.imul(h, 31) + char.charCodeAt(0)) >>> 0;
  return h;
}

function isLocalHost(host: string): boolean {
  return (
    host === "localhost" ||
    host.endsWith(".local") ||
    host.startsWith("127.") ||
    host.startsWith("10.") ||
    host.startsWith("192.168.")
  );
}

function webAddress(url: unknown, what: "links" | "feeds"): URL {
  let parsed: URL;
  try {
    parsed = new URL(String(url ?? "").trim());
  } catch {
    fail("invalid_request", "Not a valid link", "invalid_url");
  }
  if (parsed.protocol !== "http:" && parsed.protocol !== "https:")
    fail(
      "invalid_request",
      what === "feeds" ? "Only HTTP and HTTPS feeds are followed" : "Only HTTP and HTTPS links are supported",
      "unsupported_url",
    );
  return parsed;
}

/** An address whose path ends the way feed addresses usually do. */
function looksLikeFeed(url: URL): boolean {
  return /(?:\.(?:xml|rss|atom)|\/(?:feed|rss|atom)\/?|feed\.json)$/i.test(url.pathname);
}

export class DemoFeeds {
  constructor(
    private data: FeedsData,
    private readonly save: (data: FeedsData) => void,
    private readonly health: (feed: DemoFeed) => FeedHealth,
  ) {}

  list(): FeedSummary[] {
    return this.data.feeds.map((feed) => this.summary(feed));
  }

  private summary(feed: DemoFeed): FeedSummary {
    return {
      uid: feed.uid,
      url: feed.url,
      site_url: feed.site_url,
      title: feed.title,
      feed_title: feed.feed_title,
      icon_url: null,
      destination: feed.destination,
      unread: 0,
      total: 0,
      newest_at: feed.last_hours === null ? null : new Date(Date.now() - feed.last_hours * HOUR).toISOString(),
      fetched_at: this.data.fetched_at,
      health: this.health(feed),
    };
  }

  private followedAt(url: string): DemoFeed | undefined {
    return this.data.feeds.find((feed) => sameLink(feed.url, url));
  }

  /** A feed followed already is answered as it is; a new one is added with the given destination. */
  subscribe(url: unknown, title: unknown, destination: unknown): FeedSummary {
    const address = webAddress(url, "feeds");
    if (isLocalHost(address.hostname))
      fail("invalid_request", "Feeds on this computer or the local network are not followed", "unsupported_url");
    const known = this.followedAt(address.href);
    if (known) return this.summary(known);
    const chosen = DESTINATIONS.find((d) => d === destination) ?? "feeds";
    const look = this.previewFeed(address.href);
    const feed: DemoFeed = {
      uid: `demo-${Date.now().toString(36)}-${this.data.feeds.length + 1}`,
      url: address.href,
      site_url: `${address.origin}/`,
      title: typeof title === "string" && title.trim() !== "" ? title.trim() : look.title,
      feed_title: look.title,
      destination: chosen,
      per_day: look.posts_per_day,
      last_hours: look.last_post_at === null ? null : Math.round((Date.now() - Date.parse(look.last_post_at)) / HOUR),
    };
    this.data.feeds.push(feed);
    this.save(this.data);
    return this.summary(feed);
  }

  /** The page's metadata and feeds: a feed address is a feed, a "blog." host names two, a "news." host one. */
  previewLink(url: unknown, savedTitle: (url: string) => string | null): LinkPreview {
    const address = webAddress(url, "links");
    const host = address.hostname.replace(/^www\./, "");
    const feedOf = this.data.feeds.find((feed) => feed.site_url !== null && sameLink(feed.site_url, address.href));
    const metadata: PagePreview = {
      title: savedTitle(address.href) ?? feedOf?.title ?? null,
      description: null,
      image_url: null,
      favicon_url: null,
      site_name: feedOf?.title ?? null,
      domain: host,
    };
    let feeds: DiscoveredFeed[] = [];
    if (feedOf) feeds = [{ url: feedOf.url, title: feedOf.feed_title, kind: "rss" }];
    else if (host.startsWith("blog."))
      feeds = [
        { url: `${address.origin}/feed.xml`, title: "Posts", kind: "rss" },
        { url: `${address.origin}/comments/feed.xml`, title: "Comments", kind: "rss" },
      ];
    else if (host.startsWith("news.")) feeds = [{ url: `${address.origin}/atom.xml`, title: null, kind: "atom" }];
    const isFeed = looksLikeFeed(address);
    // As the program answers a feed address: the feed itself is the one feed found.
    if (isFeed) feeds = [{ url: address.href, title: metadata.title, kind: address.pathname.includes("atom") ? "atom" : "rss" }];
    return {
      url: address.href,
      metadata,
      feeds,
      is_feed: isFeed,
      subscribed_uid: this.followedAt(address.href)?.uid ?? null,
    };
  }

  /** How often a feed posts; an address with "broken" in it cannot be read. */
  previewFeed(url: unknown): FeedPreview {
    const address = webAddress(url, "feeds");
    if (address.href.includes("broken")) fail("network", "The feed could not be read (status:404)", "service_failed");
    const known = this.followedAt(address.href);
    const h = addressHash(address.href, 7);
    const perDay = known ? known.per_day : [0.2, 0.5, 1.4, 3, 8.6][h % 5]!;
    const lastHours = known ? known.last_hours : ((h >>> 3) % 48) + 1;
    return {
      title: known?.feed_title ?? address.hostname.replace(/^www\./, ""),
      site_url: `${address.origin}/`,
      icon_url: null,
      posts_per_day: perDay,
      last_post_at: lastHours === null ? null : new Date(Date.now() - lastHours * HOUR).toISOString(),
    };
  }
}
