// The add-a-link dialog: the link field with the clipboard's link, the bookmark already saved with
// that link, a look at the page and its feed, the suggested collection, where the link goes, and
// the optional title and tags. The follow-a-site dialog is the same dialog for feeds only.
import { useEffect, useMemo, useRef, useState, type DragEvent } from "react";
import { useTranslation } from "react-i18next";
import type { Bookmark } from "../../ipc/records";
import { api } from "../../ipc/client";
import { errorText } from "../../i18n/errors";
import { linkFromTransfer, shownAddress, textToLink } from "../../library/links";
import { buildTree, colourOf, flatten } from "../../library/tree";
import { useNavigation } from "../../shell/navigationContext";
import { useCatalogue } from "../../shell/catalogueContext";
import { useNotices } from "../../shell/notices";
import { registerSurface, surfaceAvailable, type SurfaceProps } from "../../shell/surfaces";
import { highlightCard } from "../library/highlight";
import { TagField } from "../library/TagField";
import { DialogFooter, FIELD, Modal } from "../../widgets/Modal";
import { clipboardLink } from "./clipboard";
import { fileRefusal, handOverFile } from "./droppedFile";
import { FeedOfferRow } from "./FeedOfferRow";
import { destinationOf, domainFacts, saveLink, savedNotice, type Destination, type DomainFacts, type Saved } from "./saveLink";
import { followErrorText } from "./followText";
import { plainHttpOf, useFeedFollow, usePageLookup } from "./useLookup";

const CHECK_DELAY_MS = 220;
const DESTINATIONS: [Destination, string][] = [
  ["library", "import.library"],
  ["inbox", "nav.inbox"],
  ["reading", "nav.reading"],
];

function LinkDialog({ close, following }: SurfaceProps & { following: boolean }) {
  const { t } = useTranslation();
  const navigation = useNavigation();
  const catalogue = useCatalogue();
  const notices = useNotices();
  const { filters } = navigation.nav;
  const [text, setText] = useState("");
  const [destination, setDestination] = useState<Destination>(() => destinationOf(filters));
  // undefined = not chosen (the current collection, else the suggested one); null = none.
  const [chosen, setChosen] = useState<number | null | undefined>(undefined);
  const [more, setMore] = useState(false);
  const [title, setTitle] = useState("");
  const [tags, setTags] = useState<string[]>([]);
  const [existing, setExisting] = useState<Bookmark | null>(null);
  const [suggested, setSuggested] = useState<number | null>(null);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState("");
  const [waiting, setWaiting] = useState(false);
  const [clip, setClip] = useState<string | null>(null);
  const link = textToLink(text);
  const asked = useRef(0);
  // The link whose look for a saved bookmark with the same address has answered.
  const checked = useRef<string | null>(null);
  const pasted = useRef(false);
  // The one look for a saved bookmark with the link's address, shared by the timed look and a save
  // made before it answered, so that both see its answer at once.
  const look = useRef<{ link: string; facts: Promise<DomainFacts> } | null>(null);
  const factsOf = (value: string) => {
    if (look.current?.link !== value) look.current = { link: value, facts: domainFacts(value) };
    return look.current.facts;
  };
  const page = usePageLookup(link);
  const lookup = page.lookup;
  const offer = lookup?.state === "done" ? lookup.offer : null;
  const follow = useFeedFollow(offer, following);

  useEffect(() => {
    setExisting(null);
    setSuggested(null);
    if (!link || following) return;
    const mine = ++asked.current;
    const timer = setTimeout(
      () =>
        void factsOf(link).then((facts) => {
          if (mine !== asked.current) return;
          checked.current = link;
          setExisting(facts.existing);
          setSuggested(facts.suggested);
        }),
      CHECK_DELAY_MS,
    );
    return () => clearTimeout(timer);
  }, [link, following]);

  // The clipboard's link is offered once, when it is not saved already.
  useEffect(() => {
    let live = true;
    void clipboardLink().then(async (found) => {
      if (!found || !live) return;
      const facts = await domainFacts(found);
      if (live && !facts.existing) setClip(found);
    });
    return () => {
      live = false;
    };
  }, []);

  /** A link that arrived whole (pasted, dropped, taken from the clipboard) is looked up at once. */
  const takeLink = (value: string) => {
    setText(value);
    const arrived = textToLink(value);
    if (arrived) page.ask(arrived, plainHttpOf(value, arrived));
  };

  const tree = useMemo(() => buildTree(catalogue.collections), [catalogue.collections]);
  const preset = filters.collectionId ?? suggested;
  const collection = destination === "inbox" ? null : chosen === undefined ? preset : chosen;

  const finish = (saved: Saved) => {
    navigation.changeFilters({});
    highlightCard(saved.result.bookmark.id);
    close();
    notices.notify(savedNotice(t, saved, catalogue.collections, notices.notify));
  };

  // A failed follow speaks of following, not of saving the link.
  const followFailed = useRef(false);
  const subscribe = async (url: string) => {
    followFailed.current = true;
    const feed = await api.subscribeFeed(url, null, follow.destination);
    followFailed.current = false;
    page.markFollowed(feed.uid);
  };

  const run = async () => {
    if (!link) return;
    const feed = follow.on ? follow.candidate : null;
    setSaving(true);
    setError("");
    followFailed.current = false;
    try {
      // A link saved already only needs the follow.
      if (existing && feed) {
        await subscribe(feed.url);
        setSaving(false);
        return;
      }
      // Saved before that look answered (a link pasted and saved at once): look first, so that a
      // link saved already but for a final "/" is shown as saved rather than saved a second time.
      if (!existing && checked.current !== link) {
        const facts = await factsOf(link);
        if (facts.existing) {
          setExisting(facts.existing);
          setSaving(false);
          return;
        }
      }
      // What the look at the page found goes with the link; a title typed here wins over it.
      const seen = lookup?.state === "done" ? lookup.page.metadata : null;
      const named = title.trim() !== "" ? title.trim() : (seen?.title?.trim() ?? "");
      const found = seen ? { description: seen.description, imageUrl: seen.image_url } : null;
      const saved = await saveLink(link, { destination, collection }, named === "" ? null : named, tags, found);
      if (saved.result.existing) {
        setExisting(saved.result.bookmark);
        if (feed) await subscribe(feed.url);
        setSaving(false);
        return;
      }
      if (feed) {
        try {
          await subscribe(feed.url);
        } catch (failure) {
          // The link is kept; trying again only follows.
          setExisting(saved.result.bookmark);
          throw failure;
        }
      }
      finish(saved);
    } catch (failure) {
      setSaving(false);
      setError(followFailed.current ? followErrorText(t, failure) : errorText(t, failure));
    }
  };

  const followOnly = () => {
    if (!follow.candidate || follow.look?.state !== "ready" || saving) return;
    setSaving(true);
    setError("");
    api.subscribeFeed(follow.candidate.url, null, follow.destination).then(close, (failure: unknown) => {
      setSaving(false);
      setError(followErrorText(t, failure));
    });
  };

  // The link is saved already (the same address but for a final "/"): Save opens that bookmark
  // rather than making a second one; following its site still works as before.
  const openExisting = existing !== null && !following && !follow.on;
  const showExisting = (b: Bookmark) => {
    close();
    navigation.setEditing(b.id);
  };

  const save = () => {
    if (following) return followOnly();
    if (openExisting) return showExisting(existing);
    if (!link || saving || waiting) return;
    if (follow.pending) setWaiting(true);
    else void run();
  };
  // Saving with following on waits for the look at the feed, then goes on by itself.
  useEffect(() => {
    if (!waiting || follow.pending) return;
    setWaiting(false);
    void run();
  });

  const onDrop = (e: DragEvent) => {
    const files = e.dataTransfer.files;
    if (files.length > 0) {
      e.preventDefault();
      const file = files[0]!;
      const refusal = fileRefusal(file, surfaceAvailable("importFile"));
      if (refusal) return setError(t(refusal.key, "values" in refusal ? refusal.values : {}));
      handOverFile(file);
      if (files.length > 1) notices.say(t("add.dropImportOne", { name: file.name }));
      navigation.setSurface("importFile");
      return;
    }
    const dropped = linkFromTransfer(e.dataTransfer.getData("text/uri-list"), e.dataTransfer.getData("text/plain"));
    if (!dropped) return;
    e.preventDefault();
    takeLink(dropped);
  };

  const busy = saving || waiting;
  const submitText = following
    ? t(saving ? "add.feedFollowing" : "add.feedFollow")
    : waiting
      ? t("add.feedLooking")
      : saving
        ? t(follow.on ? "add.feedFollowing" : "add.saving")
        : openExisting
          ? t("add.show")
          : t(follow.on ? "add.feedSaveFollow" : "add.save");
  const canSubmit = following ? follow.look?.state === "ready" : link !== null;

  const heading = t(following ? "feeds.followSite" : "sidebar.newLink");
  const placeholder = t(following ? "add.followPlaceholder" : "add.placeholder");
  const shownLink = link ? shownAddress(link) : "";
  return (
    <Modal label={heading} busy={busy} onClose={close} testId="add-dialog" width="w-[560px]">
      <form
        onSubmit={(e) => {
          e.preventDefault();
          save();
        }}
        onDragOver={(e) => e.preventDefault()}
        onDrop={onDrop}
      >
        <h2 className="text-lg font-semibold">{heading}</h2>
        <input
          autoFocus
          data-testid="add-link"
          aria-label={placeholder}
          placeholder={placeholder}
          value={text}
          onPaste={() => (pasted.current = true)}
          onChange={(e) => {
            const value = e.target.value;
            if (pasted.current) {
              pasted.current = false;
              takeLink(value);
            } else setText(value);
          }}
          onKeyDown={(e) => {
            // The first Enter on a link looks at the page; the next one saves.
            if (e.key !== "Enter" || e.nativeEvent.isComposing || !link || page.askedFor) return;
            e.preventDefault();
            page.ask(link, plainHttpOf(text, link));
          }}
          className={`mt-4 ${FIELD}`}
        />
        {clip && text.trim() === "" && (
          <div className="mt-2 flex items-center gap-2 text-sm" data-testid="add-clipboard">
            <span className="min-w-0 flex-1 truncate text-muted">{t("add.clipboard", { link: shownAddress(clip) })}</span>
            <button type="button" className="font-medium text-accent" onClick={() => takeLink(clip)}>
              {t("add.clipboardAdd")}
            </button>
          </div>
        )}
        <div className="mt-2 min-h-6 text-sm" data-testid="add-note">
          {existing && !following ? (
            <span className="flex items-center gap-2">
              <span className="font-medium">{t("add.existing")}</span>
              <span className="truncate text-muted">{existing.title}</span>
              <button
                type="button"
                className="ml-auto rounded-md px-2 py-0.5 font-medium text-accent hover:bg-hover"
                onClick={() => showExisting(existing)}
              >
                {t("add.show")}
              </button>
            </span>
          ) : lookup?.state === "looking" ? (
            <span className="flex flex-col gap-1" data-testid="add-looking" aria-busy="true">
              <span className="h-3.5 w-1/2 animate-pulse rounded bg-well" />
              <span className="h-3 w-1/3 animate-pulse rounded bg-well" />
            </span>
          ) : lookup?.state === "done" ? (
            <span className="flex flex-col" data-testid="add-preview">
              <span className="truncate font-medium">{lookup.page.metadata.title ?? new URL(link!).host}</span>
              <span className="truncate text-muted">{shownLink}</span>
            </span>
          ) : link ? (
            <span className="text-muted">
              {shownLink}
              {/* The page is looked at on Enter, or at once when the link is pasted. */}
              {!page.askedFor && ` · ${t(following ? "add.followEnterHint" : "add.enterHint")}`}
            </span>
          ) : (
            <span className="text-muted">
              {t(text.trim() !== "" ? "add.notLink" : following ? "add.followHint" : "add.hint")}
            </span>
          )}
        </div>
        {offer && (
          <FeedOfferRow
            offer={offer}
            follow={follow}
            withSwitch={!following}
            disabled={busy}
            onShowFeed={(uid) => {
              close();
              navigation.openFeeds(uid);
            }}
          />
        )}
        {following && lookup?.state === "failed" && (
          <p className="mt-2 text-sm text-muted" data-testid="feed-none">
            {followErrorText(t, lookup.error)}
          </p>
        )}
        {lookup?.state === "failed" && lookup.plain && (
          <div className="mt-2 flex items-center gap-2 text-sm" data-testid="add-plain">
            <span className="min-w-0 flex-1 text-muted">{t("add.plainAnswers")}</span>
            <button type="button" className="font-medium text-accent" onClick={() => takeLink(lookup.plain!)}>
              {t("add.usePlain", { link: lookup.plain })}
            </button>
          </div>
        )}
        {following && offer?.kind === "none" && (
          <p className="mt-2 text-sm text-muted" data-testid="feed-none">
            {t("add.followNoFeed")}
          </p>
        )}

        {!following && (
          <>
            <div className="mt-3 flex flex-wrap gap-1.5" role="group" aria-label={t("add.where")}>
              {DESTINATIONS.map(([value, key]) => (
                <button
                  key={value}
                  type="button"
                  aria-pressed={destination === value}
                  data-destination={value}
                  onClick={() => setDestination(value)}
                  className={`rounded-full px-2.5 py-1 text-sm ${destination === value ? "bg-ink-btn text-on-ink-btn" : "bg-well hover:bg-hover"}`}
                >
                  {t(key)}
                </button>
              ))}
            </div>
            {catalogue.collections.length > 0 && (
              <div className="mt-2 flex max-h-28 flex-wrap gap-1.5 overflow-y-auto" role="group" aria-label={t("editor.collection")}>
                {flatten(tree).map((node) => {
                  const c = node.collection;
                  const on = collection === c.id;
                  const ancestors: string[] = [];
                  for (let p = tree.parentOf.get(c.id); p; p = tree.parentOf.get(p.collection.id)) ancestors.unshift(p.collection.name);
                  return (
                    <button
                      key={c.id}
                      type="button"
                      data-collection-chip={c.id}
                      aria-pressed={on}
                      disabled={destination === "inbox"}
                      onClick={() => setChosen(on ? null : c.id)}
                      className={`flex items-center gap-1.5 rounded-full px-2.5 py-1 text-sm disabled:opacity-40 ${on ? "bg-accent-soft text-on-accent-soft ring-1 ring-accent" : "bg-well hover:bg-hover"}`}
                    >
                      <span className="h-2 w-2 rounded-full" style={{ background: `var(--zq-${colourOf(c)})` }} aria-hidden />
                      {ancestors.map((name) => `${name} › `).join("")}
                      {c.name}
                      {suggested === c.id && <span className="text-xs text-meta">{t("add.suggested")}</span>}
                    </button>
                  );
                })}
              </div>
            )}

            {more ? (
              <div className="mt-3 flex flex-col gap-2">
                <label className="text-sm font-medium" htmlFor="add-title">
                  {t("add.name")} · <span className="font-normal text-meta">{t("add.optional")}</span>
                </label>
                <input id="add-title" value={title} onChange={(e) => setTitle(e.target.value)} className={FIELD} />
                <label className="text-sm font-medium" htmlFor="add-tags">
                  {t("editor.tags")}
                </label>
                <TagField id="add-tags" tags={tags} onChange={setTags} />
              </div>
            ) : (
              <button type="button" className="mt-3 text-sm text-accent" onClick={() => setMore(true)}>
                {t("add.more")}
              </button>
            )}
          </>
        )}

        <p role="alert" className="mt-2 min-h-5 text-sm text-danger" data-testid="add-error">
          {error}
        </p>
        <DialogFooter space="mt-2" cancel={t("common.cancel")} confirm={submitText} busy={busy} blocked={!canSubmit} confirmTestId="add-save" onCancel={close} />
      </form>
    </Modal>
  );
}

registerSurface("add", (props) => <LinkDialog {...props} following={false} />);
registerSurface("follow", (props) => <LinkDialog {...props} following />);
