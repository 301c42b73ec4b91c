// Looking at the page behind a link (its title and the feeds it names) and, when the person wants
// to follow one of those feeds, at the chosen feed (how often it posts). Answers for a link or a
// feed that is no longer the one shown are dropped.
import { useCallback, useEffect, useRef, useState } from "react";
import { api } from "../../ipc/client";
import { serves } from "../../ipc/serving";
import { toCommandError } from "../../ipc/errors";
import type { DiscoveredFeed, FeedDestination, FeedPreview, LinkPreview } from "../../ipc/records";
import { feedOfferOf, type FeedOffer } from "./feedOffer";

export const LOOKUP_DELAY_MS = 400;

export type Lookup =
  | { link: string; state: "looking" }
  | { link: string; state: "done"; page: LinkPreview; offer: FeedOffer }
  // `plain`: the same address over plain http, which answered where https did not.
  | { link: string; state: "failed"; error: unknown; plain: string | null };

/** The plain http form of an https address the person typed without a scheme; null otherwise. */
export function plainHttpOf(typed: string, link: string | null): string | null {
  if (!link?.startsWith("https://") || /^[a-z][a-z0-9+.-]*:\/\//i.test(typed.trim())) return null;
  return `http://${link.slice("https://".length)}`;
}

// Only a page that could not be reached is worth a second look over plain http: a refused
// address is refused either way.
async function answersOverPlain(plain: string | null, error: unknown): Promise<string | null> {
  if (plain === null || toCommandError(error).code !== "network") return null;
  try {
    await api.previewLink(plain);
    return plain;
  } catch {
    return null;
  }
}

export function usePageLookup(link: string | null) {
  const [lookup, setLookup] = useState<Lookup | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout>>(undefined);
  const asked = useRef<string | null>(null);

  /** `plain`: the address to try over plain http when `target` cannot be reached. */
  const ask = useCallback((target: string, plain: string | null = null) => {
    // Where the program cannot look at pages yet there is nothing to wait for.
    if (!serves("preview_link")) return;
    clearTimeout(timer.current);
    asked.current = target;
    setLookup({ link: target, state: "looking" });
    timer.current = setTimeout(() => {
      void (async () => {
        let next: Lookup;
        try {
          const page = await api.previewLink(target);
          // Whether a feed the page names is followed already is known only from the list of feeds.
          const followed = !page.subscribed_uid && page.feeds.length > 0 ? await api.listFeeds().catch(() => []) : [];
          next = { link: target, state: "done", page, offer: feedOfferOf(page, followed) };
        } catch (error) {
          next = { link: target, state: "failed", error, plain: await answersOverPlain(plain, error) };
        }
        if (asked.current === target) setLookup(next);
      })();
    }, LOOKUP_DELAY_MS);
  }, []);
  useEffect(() => () => clearTimeout(timer.current), []);

  /** After following from this dialog the offer reads as followed. */
  const markFollowed = useCallback((uid: string) => {
    setLookup((was) =>
      was?.state === "done" && was.offer.kind !== "none"
        ? { ...was, offer: { kind: "followed", uid, site: was.offer.site } }
        : was,
    );
  }, []);

  const current = lookup !== null && lookup.link === link ? lookup : null;
  const askedFor = link !== null && (asked.current === link || !serves("preview_link"));
  return { lookup: current, ask, askedFor, markFollowed };
}

export type FeedLook =
  | { url: string; state: "looking" }
  | { url: string; state: "ready"; preview: FeedPreview }
  | { url: string; state: "unreadable" };

/** The follow switch, the chosen candidate and destination, and the look at the chosen feed while following is on. */
export function useFeedFollow(offer: FeedOffer | null, alwaysOn: boolean) {
  const [switchedOn, setSwitchedOn] = useState(false);
  const [choice, setChoice] = useState(0);
  const [destination, setDestination] = useState<FeedDestination>("feeds");
  const [look, setLook] = useState<FeedLook | null>(null);
  const candidates: DiscoveredFeed[] = offer && (offer.kind === "feed" || offer.kind === "offer") ? offer.candidates : [];
  const candidate = candidates[choice] ?? candidates[0] ?? null;
  const on = candidate !== null && (alwaysOn || switchedOn);
  const url = on ? candidate.url : null;

  // A new page starts with the first candidate and following off.
  useEffect(() => {
    setChoice(0);
    setSwitchedOn(false);
  }, [offer]);

  useEffect(() => {
    if (url === null) return;
    let live = true;
    setLook({ url, state: "looking" });
    api.previewFeed(url).then(
      (preview) => live && setLook({ url, state: "ready", preview }),
      () => live && setLook({ url, state: "unreadable" }),
    );
    return () => {
      live = false;
    };
  }, [url]);

  const current = look !== null && look.url === url ? look : null;
  return {
    candidates,
    candidate,
    choice,
    setChoice,
    on,
    switchedOn,
    setSwitchedOn,
    destination,
    setDestination,
    look: current,
    /** Following waits for the look at the feed to finish. */
    pending: on && (current === null || current.state === "looking"),
  };
}
