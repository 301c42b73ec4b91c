// The one article cache of the page, over the program's page fetch.
import { api } from "../ipc/client";
import type { ReaderPageOutcome } from "../ipc/programRecords";
import { ArticleCache } from "./articleCache";

export const articles = new ArticleCache(async (url) => ((await api.fetchReaderPage(url)) ?? { kind: "failed" }) as ReaderPageOutcome);
