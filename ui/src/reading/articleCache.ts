// The pipeline's recent results, so that moving back and forth in a queue does not fetch again.
// Failures that may pass by themselves (no connection, too slow) are not kept.
import { readArticle, type FetchPage, type PipelineResult } from "./article";

const KEPT = 20;

export class ArticleCache {
  private readonly results = new Map<string, PipelineResult>();
  private readonly pending = new Map<string, Promise<PipelineResult>>();
  private readonly wordCounts = new Map<string, number>();

  constructor(private readonly fetchPage: FetchPage) {}

  /** The cached result for `url`, else a new pipeline run (shared by callers that ask meanwhile). */
  read(url: string): Promise<PipelineResult> {
    const kept = this.results.get(url);
    if (kept) return Promise.resolve(kept);
    let running = this.pending.get(url);
    if (!running) {
      running = readArticle(url, this.fetchPage).then((result) => {
        this.pending.delete(url);
        this.keep(url, result);
        return result;
      });
      this.pending.set(url, running);
    }
    return running;
  }

  /** A fresh run that replaces what is kept, for "update" and "try the live page". */
  reread(url: string): Promise<PipelineResult> {
    this.results.delete(url);
    return this.read(url);
  }

  peek(url: string): PipelineResult | undefined {
    return this.results.get(url);
  }

  /** The word count last seen for an address, for reading times in lists. */
  words(url: string): number | undefined {
    return this.wordCounts.get(url);
  }

  noteWords(url: string, words: number): void {
    this.wordCounts.set(url, words);
  }

  private keep(url: string, result: PipelineResult): void {
    if ("article" in result) this.noteWords(url, result.article.words);
    if ("failure" in result && (result.failure.reason === "timeout" || result.failure.reason === "network")) return;
    this.results.delete(url);
    this.results.set(url, result);
    while (this.results.size > KEPT) this.results.delete(this.results.keys().next().value!);
  }
}
