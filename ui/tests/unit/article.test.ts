// @vitest-environment jsdom
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { articleFields, articleFromPage, readArticle, readingMinutes } from "../../src/reading/article";
import { sanitizeArticleHtml } from "../../src/reading/sanitize";
import { ArticleCache } from "../../src/reading/articleCache";
import { createDemo } from "../../src/demo/store";
import type { ReaderPageOutcome } from "../../src/ipc/programRecords";

const BASE = "https://garden.example.org/notes/tomatoes";
const TOPIC = "tomatoes";
const FILLER = "plants need sun water and patience every single week".split(" ");

/** `count` words of text, one of them the title's topic word. */
function words(count: number): string {
  return Array.from({ length: count }, (_, i) => (i === 3 ? TOPIC : FILLER[i % FILLER.length])).join(" ");
}

function page({ title = "Growing tomatoes on a balcony", body, head = "", lang = "en" }: { title?: string; body: string; head?: string; lang?: string }) {
  return `<!doctype html><html lang="${lang}"><head><title>${title}</title>${head}</head><body>
    <nav><a href="/">Home</a> <a href="/about">About</a></nav>
    <main><article><h1>${title}</h1>${body}</article></main>
    <footer>© Garden notes</footer></body></html>`;
}

const paragraphs = (count: number, per = 25) => {
  const out: string[] = [];
  for (let left = count; left > 0; left -= per) out.push(`<p>${words(Math.min(per, left))}.</p>`);
  return out.join("");
};

function article(html: string, url = BASE) {
  const result = articleFromPage(html, url);
  if ("failure" in result) throw new Error(`failed: ${JSON.stringify(result.failure)}`);
  return result.article;
}

const bodyOf = (html: string) => new DOMParser().parseFromString(html, "text/html").body;

describe("the quality gate", () => {
  it.each([
    ["49 words are too short", paragraphs(49), { reason: "too_short", words: 49 }],
    ["50 words on topic pass", paragraphs(50), null],
  ])("%s", (_, body, failure) => {
    const result = articleFromPage(page({ body }), BASE);
    if (failure) expect(result).toEqual({ failure });
    else expect("article" in result && result.article.words).toBe(50);
  });

  it("fails a page that is mostly links", () => {
    const link = (i: number) => `<a href="/item/${i}">${words(6)}</a>`;
    const body = `<p>${words(40)}</p><ul>${Array.from({ length: 10 }, (_, i) => `<li>${link(i)}</li>`).join("")}</ul>`;
    const result = articleFromPage(page({ body }), BASE);
    expect(result).toMatchObject({ failure: { reason: "links", words: 100 } });
    expect("failure" in result && "density" in result.failure && result.failure.density).toBeGreaterThan(0.5);
  });

  it("fails a short text that has nothing to do with the title, and passes a long one", () => {
    const offTopic = (count: number) => paragraphs(count).replaceAll(TOPIC, "cucumbers");
    expect(articleFromPage(page({ body: offTopic(120) }), BASE)).toEqual({ failure: { reason: "off_topic", words: 120 } });
    expect("article" in articleFromPage(page({ body: offTopic(220) }), BASE)).toBe(true);
  });

  it("turns every non-page answer into its reason", async () => {
    const cases = [
      [{ kind: "status", url: BASE, status: 404 }, { reason: "status", status: 404 }],
      [{ kind: "not_html", url: BASE, content_type: "application/pdf" }, { reason: "not_html" }],
      [{ kind: "refused" }, { reason: "refused" }],
      [{ kind: "timeout" }, { reason: "timeout" }],
      [{ kind: "failed" }, { reason: "network" }],
    ] as const;
    for (const [answer, failure] of cases) expect(await readArticle(BASE, async () => answer)).toEqual({ failure });
    expect(await readArticle(BASE, () => Promise.reject(new Error("bridge gone")))).toEqual({ failure: { reason: "network" } });
    expect(await readArticle(BASE, async () => ({ kind: "page", url: BASE, status: 200, charset: "utf-8", html: "<html><body></body></html>", truncated: false }))).toEqual({ failure: { reason: "empty" } });
  });

  it("counts reading time in whole minutes, at least one", () => {
    expect([0, 100, 345, 460, 1000].map(readingMinutes)).toEqual([1, 1, 2, 2, 4]);
  });
});

describe("sanitising", () => {
  it("strips what could run, frame or draw on its own", () => {
    const hostile = `<p onclick="window.pwned=1">${words(60)}
      <a href="javascript:window.pwned=1">run</a> <a href=" JaVaScRiPt:alert(1)">run too</a>
      <img src="/x.png" onerror="window.pwned=1"></p>
      <iframe src="https://evil.example/"></iframe><svg><script>window.pwned=1</script><circle r="4"/></svg>
      <form action="https://evil.example/"><input name="q"></form><p style="color:red" class="x" data-track="1" aria-hidden="true">${words(10)}</p>`;
    const html = article(page({ body: hostile })).html;
    const body = bodyOf(html);
    expect(body.querySelectorAll("script, iframe, svg, form, input, circle").length).toBe(0);
    expect(html).not.toMatch(/onclick|onerror|javascript:|style=|class=|data-track|aria-hidden/i);
    expect([...body.querySelectorAll("a[href]")]).toEqual([]);
    expect(body.querySelector("img")?.getAttribute("src")).toBe("https://garden.example.org/x.png");
  });

  it("resolves links, keeps only web and mail ones and points in-page links at the prefixed ids", () => {
    const html = sanitizeArticleHtml(
      `<h2 id="care">Care</h2><p><a href="#care" target="_blank">up</a> <a href="../soil?x=1" ping="https://t.example/">soil</a>
       <a href="mailto:a@example.org">mail</a> <a href="ftp://files.example.org/">ftp</a> <a href="">none</a> <a name="care2">n</a></p>`,
      BASE,
    );
    const body = bodyOf(html);
    const links = [...body.querySelectorAll("a")];
    expect(links.map((a) => a.getAttribute("href"))).toEqual(["#user-content-care", "https://garden.example.org/soil?x=1", "mailto:a@example.org", null, null, null]);
    expect(body.querySelector("#user-content-care")?.textContent).toBe("Care");
    expect(links[1]?.getAttribute("rel")).toBe("noopener noreferrer");
    expect(html).not.toMatch(/target=|ping=/);
  });

  it("keeps in-page links working through extraction", () => {
    const body = `<p>${words(60)}<sup id="fnref1"><a href="#fn1">1</a></sup></p><p>${words(30)}</p>
      <div class="footnotes"><ol><li id="fn1"><p>Grown on the fifth floor. <a href="#fnref1">↩</a></p></li></ol></div>`;
    const html = bodyOf(article(page({ body })).html);
    const links = [...html.querySelectorAll("a[href^='#']")].map((a) => a.getAttribute("href")!);
    expect(links.length).toBeGreaterThan(0);
    for (const link of links) {
      expect(link.startsWith("#user-content-")).toBe(true);
      expect(html.querySelector(`[id="${link.slice(1)}"]`)).not.toBeNull();
    }
  });

  it.each([
    ["a picture of the article", "/img/tomato-harvest-1024x768.jpg", true],
    ["a logo", "/img/site-logo@2x.png", false],
    ["a share card", "/share/card.png", false],
    ["a proxied placeholder", "/proxy?url=%2Fimg%2Fplaceholder.png", false],
  ])("puts the lead image first when it is %s", (_, image, first) => {
    const head = `<meta property="og:image" content="${image}">`;
    const html = bodyOf(article(page({ body: paragraphs(80), head })).html);
    const lead = html.firstElementChild?.tagName === "FIGURE" ? html.querySelector("figure img")?.getAttribute("src") : null;
    expect(lead ?? null).toBe(first ? new URL(image, BASE).href : null);
  });

  it("keeps raster data pictures and drops every other data address", () => {
    const html = sanitizeArticleHtml(
      `<p><img src="data:image/png;base64,iVBORw0KGgo=" alt="a"><img src="data:image/svg+xml;base64,PHN2Zz4=" alt="b">
       <a href="data:text/html,<script>1</script>">d</a></p>`,
      BASE,
    );
    const body = bodyOf(html);
    expect([...body.querySelectorAll("img")].map((i) => i.getAttribute("alt"))).toEqual(["a"]);
    expect(body.querySelector("a")?.hasAttribute("href")).toBe(false);
  });

  it("makes lazy pictures real and drops tracking pixels with their figure", () => {
    const html = sanitizeArticleHtml(
      `<figure><img src="/p.gif" width="1" height="1"></figure><picture><source srcset="/a.webp 1x, /a2.webp 2x"><img src="/a.jpg"></picture>`,
      BASE,
    );
    const body = bodyOf(html);
    expect(body.querySelector("figure")).toBeNull();
    expect(body.querySelector("picture, source")).toBeNull();
    const img = body.querySelector("img")!;
    expect([img.getAttribute("src"), img.getAttribute("loading"), img.getAttribute("decoding"), img.getAttribute("referrerpolicy")]).toEqual([
      "https://garden.example.org/a.jpg", "lazy", "async", "no-referrer",
    ]);
    const lazy = article(page({ body: `${paragraphs(60)}<p><img src="data:image/gif;base64,R0lGODlhAQABAAAAACw=" data-src="/real/tomato-plant.jpg" alt="plant"></p>` }));
    expect(bodyOf(lazy.html).querySelector("img[alt=plant]")?.getAttribute("src")).toBe("https://garden.example.org/real/tomato-plant.jpg");
  });
});

describe("article fields", () => {
  const meta = (pairs: Record<string, string>) =>
    Object.entries(pairs).map(([name, content]) => `<meta name="${name}" content="${content}">`).join("");

  it.each([
    ["a date with points", "12.03.2024", null],
    ["an ISO date", "2024-03-12", null],
    ["a name", "Ana Gardener", "Ana Gardener"],
    ["a name with a number", "Agent 47", "Agent 47"],
  ])("drops an author that is %s", (_, author, wanted) => {
    expect(article(page({ body: paragraphs(80), head: meta({ author }) })).author).toBe(wanted);
  });

  it("drops a description that repeats the first paragraph and keeps one that does not", () => {
    const first = words(25);
    const body = `<p>${first}.</p>${paragraphs(60)}`;
    expect(article(page({ body, head: meta({ description: `${first.slice(0, 80)}…` }) })).description).toBeNull();
    const own = "A short guide to a small harvest in the city";
    expect(article(page({ body, head: meta({ description: own }) })).description).toBe(own);
  });

  it("takes the title, language and address of the page", () => {
    const a = article(page({ body: paragraphs(80), lang: "de" }), "https://garden.example.org/final");
    expect([a.title, a.language, a.url]).toEqual(["Growing tomatoes on a balcony", "de", "https://garden.example.org/final"]);
  });

  it("takes the document's own title over a structured headline that describes the page", () => {
    const file = resolve(import.meta.dirname, "../../../tests/fixtures/reader-pages/list-article.html");
    const a = article(readFileSync(file, "utf8"), "https://en.wikipedia.org/wiki/List_of_films_featuring_time_loops");
    expect(a.title).toBe("List of films featuring time loops");
  });

  const headline = (text: string) => `<script type="application/ld+json">{"@type":"NewsArticle","headline":"${text}"}</script>`;
  it.each([
    ["a headline the title holds", "Growing tomatoes on a balcony | Garden notes", "Growing tomatoes on a balcony", "Growing tomatoes on a balcony"],
    ["a headline the heading holds, the title shorter", "Tomatoes", "Growing tomatoes on a balcony", "Growing tomatoes on a balcony"],
    ["a describing headline, the heading inside the title", "Tomatoes on a balcony - Garden notes", "Gardening article", "Tomatoes on a balcony"],
  ])("keeps or replaces the structured headline: %s", (_, title, given, wanted) => {
    const html = `<!doctype html><html lang="en"><head><title>${title}</title>${headline(given)}</head><body>
      <main><article><h1>${title.split(/ [|-] /)[0] === "Tomatoes" ? "Growing tomatoes on a balcony" : title.split(/ [|-] /)[0]}</h1>${paragraphs(80)}</article></main></body></html>`;
    expect(article(html).title).toBe(wanted);
  });

  it("counts the words of text in blocks and across them, and of scripts that do not space words", () => {
    const fields = (title: string, language: string) => ({ url: BASE, title, language });
    const counted = (html: string, title = "Tomatoes", language = "en") => articleFields(html, fields(title, language));
    expect(counted("<p>one</p>two<div>three<p>four</p>five</div><ul><li>six</li><li>seven</li></ul>").words).toBe(7);
    expect(counted("<p>Tomatoes, sun &amp; water: 3 things.</p>").words).toBe(5);
    expect(counted("<p>tomato plants</p>", "Tomatoes").onTopic).toBe(true);
    expect(counted("<p>potato plants</p>", "Tomatoes").onTopic).toBe(false);
    const japanese = "トマトはベランダでよく育ちます。".repeat(40);
    expect(counted(`<p>${japanese}</p>`, "トマトの育て方", "ja").words).toBeGreaterThan(100);
  });
});

describe("the article cache", () => {
  it("keeps the last twenty addresses, but no failures that may pass by themselves", async () => {
    const fetched: string[] = [];
    const cache = new ArticleCache(async (url) => {
      fetched.push(url);
      return url.endsWith("/slow") ? { kind: "timeout" } : { kind: "status", url, status: 410 };
    });
    const address = (i: number) => `https://example.org/${i}`;
    for (let i = 0; i < 21; i++) await cache.read(address(i));
    await Promise.all([cache.read(address(20)), cache.read(address(1))]);
    expect(fetched.length).toBe(21);
    await cache.read(address(0));
    expect(fetched.length).toBe(22);
    await cache.read("https://example.org/slow");
    await cache.read("https://example.org/slow");
    expect(fetched.filter((u) => u.endsWith("/slow")).length).toBe(2);
  });
});

describe("the demo's reader pages", () => {
  it("pass the pipeline for every sample bookmark", async () => {
    const { api } = createDemo(undefined);
    const page = await api.getBookmarks({});
    for (const b of page.items) {
      const result = await readArticle(b.url, (url) => api.fetchReaderPage(url) as Promise<ReaderPageOutcome>);
      expect("article" in result ? "article" : result.failure).toBe("article");
    }
  });
});
