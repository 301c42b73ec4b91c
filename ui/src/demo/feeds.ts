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
import type { FeedArticle, FeedItem, FeedItemPage, OpmlImportReport } from "../ipc/programRecords";
import { sameLink } from "../library/links";
import { readOpmlOutlines } from "../library/opmlFile";
import { posterImage } from "./samples";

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

/** A cached post; `html` stands in for a feed that carries the whole article. */
export interface DemoPost
  extends Pick<FeedItem, "id" | "feed_uid" | "url" | "title" | "author" | "excerpt" | "published_at" | "fetched_at" | "bookmark_id"> {
  picture: string | null;
  paragraphs: string[];
  html?: string;
  read_at: string | null;
}

export interface FeedsData {
  feeds: DemoFeed[];
  items: DemoPost[];
  fetched_at: string | null;
}

const PAGE_SIZE = 50;
const MAX_PAGE = 500;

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

// Per feed: hours since the post, author, title, excerpt, poster colours (or none) and body paragraphs.
type SamplePost = [number, string | null, string, string, [string, string] | null, string[]];
const SAMPLE_POSTS: Record<string, SamplePost[]> = {
  "field-notes": [
    [2, "Ada Lindqvist", "Mapping the lichens on the north wall", "Three seasons of notes on what grows where the sun never reaches.", ["#5b7f4a", "#2f4a2a"], [
      "The north wall of the old mill has not seen direct sun in a century, and the lichens know it.",
      "Over three seasons we drew a grid on the stones and noted every patch, its colour and its size.",
      "The slow growers hold the lowest rows, where the damp stays longest; the bright ones climb towards the light.",
    ]],
    [26, "Ada Lindqvist", "A week of rain gauges", "What five cheap gauges taught us about the valley.", null, [
      "Five gauges, one valley, seven days of rain: the numbers disagreed more than we expected.",
      "The gauge under the birch caught a third less than the one in the open field.",
    ]],
    [75, null, "Notes from the spring count", "Birds, beetles and one very confused hedgehog.", ["#8a6d3b", "#4e3b1f"], [
      "The spring count brought the usual birds and one hedgehog that walked straight into the hide.",
    ]],
  ],
  "kitchen-letters": [
    [5, "Marta Ruiz", "Bread without a recipe", "Flour, water, salt and a little patience.", ["#c98b4e", "#7a4a22"], [
      "Every loaf starts the same way: flour, water, salt, and a bowl you are not afraid to get sticky.",
      "Feel the dough rather than weigh it; after a month your hands will know what the scale only guesses.",
    ]],
    [50, "Marta Ruiz", "The soup that uses everything", "A Sunday habit for the vegetables at the back of the fridge.", null, [
      "Sunday is soup day: whatever waits at the back of the fridge goes into the pot.",
    ]],
  ],
  "small-web": [
    [8, "Jun Okafor", "Ten tiny sites worth a visit", "Handmade pages, no trackers, all of them a joy.", ["#3b6ea8", "#22406a"], [
      "This week’s list is ten small sites made by one person each, every one of them without a tracker.",
      "The best is a page that lists the trees of one street, with a photo of each in every season.",
    ]],
    [100, "Jun Okafor", "Writing HTML by hand again", "Why a text editor is still the nicest way to make a page.", null, [
      "A text editor, a browser and an afternoon: that is still all a web page needs.",
    ]],
  ],
  "harbour-radio": [
    [3, null, "Episode 41: the lighthouse keepers", "Two former keepers on nights, storms and the last lamp.", ["#2e5a6b", "#163038"], [
      "This episode: two keepers who tended the last manned lamp on the coast talk about the long nights.",
    ]],
    [30, null, "Episode 40: knots", "Every knot a sailor needs, and the story behind each.", null, []],
  ],
  "paper-trails": [
    [1, "Lena Hoff", "The letters in the attic", "A box of postcards from 1912 and the families behind them.", ["#9c5d7a", "#5a2f45"], [
      "The box held a hundred and twelve postcards, all sent to one house between 1912 and 1931.",
      "We found the families of nine of the writers; three of them still had the replies.",
    ]],
    [28, "Lena Hoff", "How to read old handwriting", "A short guide to the shapes that trip everyone up.", null, [
      "The long s, the looped d and the crossed double t: once you know them, the page opens up.",
    ]],
  ],
};

function samplePosts(feeds: readonly DemoFeed[], now: number): DemoPost[] {
  const posts: DemoPost[] = [];
  let id = 1;
  for (const feed of feeds) {
    for (const [hours, author, title, excerpt, colours, paragraphs] of SAMPLE_POSTS[feed.uid.replace(/^demo-/, "")] ?? []) {
      const at = new Date(now - hours * HOUR).toISOString();
      const slug = title.toLowerCase().replace(/[^a-z0-9]+/g, "-").replace(/^-|-$/g, "");
      posts.push({
        id: id++,
        feed_uid: feed.uid,
        // The radio's episodes are audio only: they have no page to save.
        url: feed.uid === "demo-harbour-radio" ? null : `${feed.site_url ?? ""}${slug}`,
        title,
        author,
        excerpt,
        picture: colours ? posterImage(colours[0], colours[1], title.split(" ").slice(0, 2).join(" ")) : null,
        paragraphs,
        published_at: at,
        fetched_at: at,
        read_at: null,
        bookmark_id: null,
      });
    }
  }
  return posts;
}

export function sampleFeeds(scenario: string | null, now = Date.now()): FeedsData {
  const feeds = scenario === "empty" ? [] : structuredClone(SAMPLE_FEEDS);
  return { feeds, items: samplePosts(feeds, now), fetched_at: null };
}

function escapeHtml(text: string): string {
  return text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
}

function sortTime(post: DemoPost): string {
  return post.published_at ?? post.fetched_at;
}

function newestFirst(a: DemoPost, b: DemoPost): number {
  const at = sortTime(a);
  const bt = sortTime(b);
  return at < bt ? 1 : at > bt ? -1 : b.id - a.id;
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
    const posts = this.posts().filter((post) => post.feed_uid === feed.uid);
    return {
      uid: feed.uid,
      url: feed.url,
      site_url: feed.site_url,
      title: feed.title,
      feed_title: feed.feed_title,
      icon_url: null,
      destination: feed.destination,
      unread: posts.filter((post) => post.read_at === null).length,
      total: posts.length,
      newest_at: posts.reduce<string | null>((newest, post) => (newest === null || post.fetched_at > newest ? post.fetched_at : newest), null),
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
    this.addFirstPosts(feed);
    this.save(this.data);
    return this.summary(feed);
  }

  /**
   * Follows the feeds of an OPML file as the program does: an address that is not a web link is
   * skipped as invalid, one on this computer or the local network as refused, one followed
   * already (also earlier in the same file) is counted as existing.
   */
  importOpml(content: unknown, progress: (done: number, total: number) => void): OpmlImportReport {
    const outlines = readOpmlOutlines(String(content ?? ""));
    if (outlines === null) fail("invalid_request", "Not an OPML file");
    const report: OpmlImportReport = { added: 0, existing: 0, skipped: [] };
    outlines.forEach((outline, n) => {
      const skip = (reason: "invalid_url" | "refused") =>
        report.skipped.push({ title: outline.feedTitle ?? outline.url, url: outline.url, reason });
      let address: URL | null = null;
      try {
        address = webAddress(outline.url, "feeds");
      } catch {
        skip("invalid_url");
      }
      if (address && isLocalHost(address.hostname)) skip("refused");
      else if (address && this.followedAt(address.href)) report.existing++;
      else if (address) {
        const feed = this.subscribe(address.href, outline.name, "feeds");
        const added = this.data.feeds.find((f) => f.uid === feed.uid);
        if (added && outline.feedTitle !== null) added.feed_title = outline.feedTitle;
        report.added++;
      }
      progress(n + 1, outlines.length);
    });
    this.save(this.data);
    return report;
  }

  /** A newly followed feed brings its three latest posts, as a first fetch would. */
  private addFirstPosts(feed: DemoFeed): void {
    const now = Date.now();
    let id = Math.max(0, ...this.posts().map((post) => post.id));
    const name = feed.title ?? new URL(feed.url).hostname;
    for (let n = 1; n <= 3; n++) {
      const at = new Date(now - n * (feed.last_hours ?? 12) * HOUR).toISOString();
      this.data.items.push({
        id: ++id,
        feed_uid: feed.uid,
        url: `${feed.site_url ?? feed.url}post-${n}`,
        title: `${name}: post ${n}`,
        author: null,
        excerpt: `A recent post from ${name}.`,
        picture: null,
        paragraphs: [`A recent post from ${name}.`],
        published_at: at,
        fetched_at: new Date(now).toISOString(),
        read_at: null,
        bookmark_id: null,
      });
    }
  }

  /** The stored posts that have the fields a post needs; anything else stored is left out. */
  private posts(): DemoPost[] {
    if (!Array.isArray(this.data.items)) this.data.items = [];
    return this.data.items.filter((post) => {
      if (!post || typeof post.id !== "number" || typeof post.feed_uid !== "string" || typeof post.fetched_at !== "string")
        return false;
      if (!Array.isArray(post.paragraphs)) post.paragraphs = [];
      post.read_at ??= null;
      post.bookmark_id ??= null;
      post.published_at ??= null;
      return true;
    });
  }

  private post(id: unknown): DemoPost {
    return this.posts().find((post) => post.id === id) ?? fail("not_found", "Query returned no rows");
  }

  private mustFeed(uid: unknown): DemoFeed {
    return this.data.feeds.find((feed) => feed.uid === uid) ?? fail("not_found", "Query returned no rows");
  }

  /** A page of posts, newest first, as the program pages them; `live` tells whether a bookmark id still counts. */
  listItems(query: Record<string, unknown> | undefined, live: (id: number) => boolean): FeedItemPage {
    const q = query ?? {};
    if (typeof q.limit !== "number") fail("invalid_request", "invalid args `query`: missing field `limit`");
    const size = q.limit === 0 ? PAGE_SIZE : Math.min(q.limit, MAX_PAGE);
    const keep = new Set(Array.isArray(q.keep) ? q.keep : []);
    const words = typeof q.search === "string" ? q.search.toLocaleLowerCase().split(/\s+/).filter(Boolean) : [];
    let cursor: { at: string; id: number } | null = null;
    if (typeof q.after === "string" && q.after.includes("|")) {
      const cut = q.after.lastIndexOf("|");
      const id = q.after.slice(cut + 1);
      if (!/^[+-]?\d+$/.test(id)) fail("database_error", `Invalid parameter name: ${id}`);
      cursor = { at: q.after.slice(0, cut), id: Number(id) };
    }
    const matching = this.posts()
      .filter((post) => {
        if (typeof q.feed_uid === "string" && post.feed_uid !== q.feed_uid) return false;
        if (q.unread_only === true && post.read_at !== null && !keep.has(post.id)) return false;
        if (typeof q.since === "string" && sortTime(post) < q.since) return false;
        const text = `${post.title}\n${post.excerpt}`.toLocaleLowerCase();
        if (!words.every((word) => text.includes(word))) return false;
        if (cursor && !(sortTime(post) < cursor.at || (sortTime(post) === cursor.at && post.id < cursor.id))) return false;
        return true;
      })
      .sort(newestFirst);
    const page = matching.slice(0, size);
    const last = page[page.length - 1];
    return {
      items: page.map((post) => this.item(post, live)),
      next: matching.length > size && last ? `${sortTime(last)}|${last.id}` : null,
    };
  }

  private item(post: DemoPost, live: (id: number) => boolean): FeedItem {
    return {
      id: post.id,
      feed_uid: post.feed_uid,
      url: post.url,
      title: post.title,
      author: post.author,
      excerpt: post.excerpt,
      thumbnail_url: post.picture,
      published_at: post.published_at,
      fetched_at: post.fetched_at,
      read: post.read_at !== null,
      bookmark_id: post.bookmark_id !== null && live(post.bookmark_id) ? post.bookmark_id : null,
      full: post.html !== undefined || post.paragraphs.length > 1,
    };
  }

  article(id: unknown): FeedArticle {
    const post = this.post(id);
    const body =
      post.html ??
      (post.paragraphs.length > 0 ? post.paragraphs : [post.excerpt]).map((text) => `<p>${escapeHtml(text)}</p>`).join("");
    return {
      id: post.id,
      url: post.url,
      title: post.title,
      author: post.author,
      published_at: post.published_at,
      html: body,
      full: post.html !== undefined || post.paragraphs.length > 1,
      language: "en",
    };
  }

  /** Read or unread marks; answers how many posts changed. */
  setRead(ids: unknown, read: unknown): number {
    const wanted = new Set(Array.isArray(ids) ? ids : []);
    const now = new Date().toISOString();
    let changed = 0;
    for (const post of this.posts()) {
      if (!wanted.has(post.id) || (post.read_at !== null) === (read === true)) continue;
      post.read_at = read === true ? now : null;
      changed++;
    }
    if (changed > 0) this.save(this.data);
    return changed;
  }

  /** Every unread post of one feed (or all), fetched at or before `upTo` when given. */
  markRead(feedUid: unknown, upTo: unknown): number {
    const now = new Date().toISOString();
    let changed = 0;
    for (const post of this.posts()) {
      if (post.read_at !== null) continue;
      if (typeof feedUid === "string" && post.feed_uid !== feedUid) continue;
      if (typeof upTo === "string" && post.fetched_at > upTo) continue;
      post.read_at = now;
      changed++;
    }
    if (changed > 0) this.save(this.data);
    return changed;
  }

  /** The post a save takes, and the feed name its bookmark is credited to. */
  postToSave(id: unknown): { post: DemoPost; source: string } {
    const post = this.post(id);
    const feed = this.data.feeds.find((f) => f.uid === post.feed_uid);
    return { post, source: feed?.title ?? feed?.feed_title ?? (feed ? new URL(feed.url).host : "") };
  }

  markSaved(id: number, bookmarkId: number): void {
    const post = this.post(id);
    post.bookmark_id = bookmarkId;
    post.read_at ??= new Date().toISOString();
    this.save(this.data);
  }

  update(uid: unknown, title: unknown, destination: unknown): FeedSummary {
    const feed = this.mustFeed(uid);
    if (typeof title === "string") feed.title = title.trim() === "" ? null : title.trim();
    const chosen = DESTINATIONS.find((d) => d === destination);
    if (chosen) feed.destination = chosen;
    this.save(this.data);
    return this.summary(feed);
  }

  unsubscribe(uid: unknown): null {
    this.mustFeed(uid);
    this.data.feeds = this.data.feeds.filter((feed) => feed.uid !== uid);
    this.data.items = this.posts().filter((post) => post.feed_uid !== uid);
    this.save(this.data);
    return null;
  }

  acceptMove(uid: unknown): never {
    this.mustFeed(uid);
    fail("invalid_request", "This feed has not moved");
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
