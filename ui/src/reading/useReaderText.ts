// Which text the reader shows for a bookmark: its offline copy when it has one and the live page
// was not asked for, else the live article (falling back to the copy when the live page fails).
import { useCallback, useEffect, useState } from "react";
import { api } from "../ipc/client";
import type { Bookmark, OfflineCopyView } from "../ipc/programRecords";
import type { Article, Failure } from "./article";
import { articles } from "./readerCache";

export type ReaderText =
  | { kind: "loading" }
  | { kind: "article"; article: Article; copy: { saved_at: string } | null; fromCopy: boolean; liveFailed: boolean }
  | { kind: "failure"; failure: Failure };

async function offlineCopy(id: number): Promise<OfflineCopyView | null> {
  try {
    const view = (await api.getOfflineCopy(id)) as OfflineCopyView | null;
    return view?.article ? view : null;
  } catch {
    return null;
  }
}

export async function readerText(b: Bookmark, live: boolean): Promise<ReaderText> {
  if (b.offline_at && !live) {
    const copy = await offlineCopy(b.id);
    if (copy) return { kind: "article", article: copy.article, copy: copy.copy, fromCopy: true, liveFailed: false };
  }
  const result = live ? await articles.reread(b.url) : await articles.read(b.url);
  if ("article" in result) return { kind: "article", article: result.article, copy: b.offline_at ? { saved_at: b.offline_at } : null, fromCopy: false, liveFailed: false };
  if (b.offline_at && live) {
    const copy = await offlineCopy(b.id);
    if (copy) return { kind: "article", article: copy.article, copy: copy.copy, fromCopy: true, liveFailed: true };
  }
  return { kind: "failure", failure: result.failure };
}

/** The text for `bookmark` (null: nothing), with a way to ask for the live page or to read again. */
export function useReaderText(bookmark: Bookmark | null) {
  const [text, setText] = useState<ReaderText>({ kind: "loading" });
  const [ask, setAsk] = useState({ live: false, round: 0 });
  const id = bookmark?.id;
  const offlineAt = bookmark?.offline_at ?? null;
  useEffect(() => setAsk({ live: false, round: 0 }), [id]);
  useEffect(() => {
    if (!bookmark) return;
    let current = true;
    setText({ kind: "loading" });
    void readerText(bookmark, ask.live).then((t) => current && setText(t));
    return () => {
      current = false;
    };
    // The text depends on which bookmark and what was asked; not on every edit of the bookmark.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [id, ask]);
  // A copy saved or removed while the article is shown changes its line, not the text.
  useEffect(() => {
    setText((t) => {
      if (t.kind !== "article") return t;
      if (offlineAt && !t.copy) return { ...t, copy: { saved_at: offlineAt } };
      if (!offlineAt && t.copy) return { ...t, copy: null, fromCopy: false, liveFailed: false };
      return t;
    });
  }, [offlineAt]);
  const askLive = useCallback(() => setAsk((a) => ({ live: true, round: a.round + 1 })), []);
  const retry = useCallback(() => setAsk((a) => ({ live: a.live, round: a.round + 1 })), []);
  return { text, askLive, retry };
}
