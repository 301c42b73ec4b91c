// The demo's backup destinations: folders and buckets as the program lists them, chosen by the
// scenario switch, with a bucket check that answers as the program's does for a few fixed inputs,
// and archives to restore the library from. Everything is kept in memory: no secret or
// passphrase is ever written to the browser's storage.
import { EVENTS } from "../ipc/catalogue";
import { CommandError } from "../ipc/errors";
import type { ArchiveEntry, BucketSettings as Settings, DestinationView } from "../ipc/records";
import type { DemoLibrary, LibraryData } from "./library";

type Handler = (args: Record<string, unknown>) => unknown;

/** Calls that would reach a bucket take this long. */
export const BUCKET_DELAY_MS = 400;
/** The passphrase of the demo's encrypted archives and of the bucket that already has a key. */
export const DEMO_PASSPHRASE = "correct horse";

// The fixed inputs that fail as a real bucket would.
const FAILING_BUCKETS: Record<string, [string, string, string]> = {
  missing: ["network", "bucket_missing", "no such bucket"],
  refused: ["network", "bucket_refused", "the bucket refused the request (HTTP 403)"],
};
const WRONG_KEY_ID = "wrong-keys";
const OFFLINE_HOST = "offline.example";
/** A bucket of this name already holds an encryption key. */
const KEYED_BUCKET = "with-key";

const PROBLEMS = new Set(["wrong_keys", "no_bucket", "offline", "refused"]);

const wait = (ms: number) => new Promise((done) => setTimeout(done, ms));
const hoursAgo = (hours: number) => new Date(Date.now() - hours * 3_600_000).toISOString();

function folder(id: string, path: string, extra: Partial<DestinationView> = {}): DestinationView {
  return { id, kind: "folder", path, last_copy_at: hoursAgo(2), size: null, unreachable: false, problem: null, sealed: null, checked_at: null, ...extra };
}

function bucketView(id: string, path: string, sealed: boolean, extra: Partial<DestinationView> = {}): DestinationView {
  return { id, kind: "bucket", path, last_copy_at: hoursAgo(2), size: 1_468_006, unreachable: false, problem: null, sealed, checked_at: null, ...extra };
}

/** The destinations a scenario starts with; a missing or unknown one gives two folders and a bucket. */
function startingDestinations(scenario: string | null): DestinationView[] {
  const disk = folder("f1", "/media/demo/Backup disk/Tessaly Tack");
  const cloud = folder("f2", "/home/demo/Nextcloud/Backups");
  const bucket = (extra: Partial<DestinationView> = {}) => bucketView("b1", "demo-backups/tessaly-tack/ · s3.eu-central-1.example.com", true, extra);
  const unreachable = (problem: DestinationView["problem"]) => ({ unreachable: true, problem, checked_at: hoursAgo(1) });
  if (scenario === "none") return [];
  if (scenario === "many") return [disk, cloud, folder("f3", "/mnt/nas/backups"), folder("f4", "/home/demo/Dropbox/Tack")];
  if (scenario === "unreachable") return [disk, { ...cloud, unreachable: true }];
  if (scenario === "bucket_local") return [disk, cloud, bucketView("b1", "backups/tessaly-tack/ · 192.168.1.20:9000", false, unreachable(null))];
  const problem = scenario?.startsWith("bucket_") ? scenario.slice("bucket_".length) : null;
  if (problem && PROBLEMS.has(problem)) return [disk, cloud, bucket(unreachable(problem as DestinationView["problem"]))];
  return [disk, cloud, bucket()];
}

/** This computer or the local network, judged by the name alone since the demo resolves none. */
function isLocalHost(host: string): boolean {
  if (host === "localhost" || host.endsWith(".localhost") || host.endsWith(".local") || host === "[::1]") return true;
  const parts = host.split(".").map(Number);
  if (parts.length !== 4 || parts.some((n) => !Number.isInteger(n))) return false;
  const [a, b] = parts as [number, number];
  return a === 127 || a === 10 || (a === 192 && b === 168) || (a === 172 && b >= 16 && b <= 31) || (a === 169 && b === 254);
}

function refuse(code: string, detail: string, message: string): never {
  throw new CommandError(code, message, detail === "" ? undefined : detail);
}

/** What the program refuses before it reaches any bucket. */
function checkSettings(settings: Settings) {
  let endpoint: URL | null = null;
  try {
    endpoint = new URL(settings.endpoint.trim());
  } catch {
    endpoint = null;
  }
  if (!endpoint || !["http:", "https:"].includes(endpoint.protocol) || endpoint.hostname === "" || settings.bucket.trim() === "")
    refuse("invalid_request", "bucket_bad_endpoint", "the endpoint is not a usable address");
  if (endpoint.protocol === "http:" && (!settings.plain_http_ok || !isLocalHost(endpoint.hostname)))
    refuse("invalid_request", "bucket_plain_http", "plain http is allowed only to this computer or the local network, after the warning");
}

/** The settings checked, then the time a bucket takes to answer, then the fixed failing inputs. */
async function reachBucket(settings: Settings, secret: unknown) {
  checkSettings(settings);
  await wait(BUCKET_DELAY_MS);
  if (new URL(settings.endpoint.trim()).hostname === OFFLINE_HOST) refuse("network", "bucket_offline", "the bucket cannot be reached");
  if (settings.key_id.trim() === WRONG_KEY_ID || typeof secret !== "string" || secret === "") refuse("network", "bucket_wrong_keys", "the bucket refused the keys");
  const failing = FAILING_BUCKETS[settings.bucket.trim()];
  if (failing) refuse(...failing);
}

function viewPath(settings: Settings): string {
  const endpoint = new URL(settings.endpoint.trim());
  return `${settings.bucket.trim()}/${settings.prefix} · ${endpoint.host}`;
}

function place(settings: Settings): string {
  let where = settings.endpoint.trim().toLowerCase();
  try {
    const endpoint = new URL(settings.endpoint.trim());
    where = `${endpoint.protocol}//${endpoint.host}`;
  } catch {
    // Not an address: compared as typed, as the program does.
  }
  return `${where}|${settings.bucket.trim()}|${settings.prefix}`;
}

/** Two archives of this computer and one of another, newest first, as they stood at `now`. */
function demoArchives(sealed: boolean, now: number): ArchiveEntry[] {
  const archive = (hours: number, computer: string, computer_id: string, size: number): ArchiveEntry => {
    const at = new Date(now - hours * 3_600_000).toISOString();
    const stamp = at.replace(/[-:]/g, "").replace(/\.\d+/, "");
    return { key: `tessaly-tack/${computer_id}-${stamp}.tvarc`, computer, computer_id, created_at: at, size, sealed };
  };
  return [archive(2, "demo-laptop", "c1a2", 1_468_006), archive(26, "demo-laptop", "c1a2", 1_402_470), archive(50, "office-pc", "d9e8", 2_411_724)];
}

export function destinationHandlers(library: DemoLibrary, emit: (event: string, payload: unknown) => void, scenario: string | null): Record<string, Handler> {
  let destinations = startingDestinations(scenario);
  // Settings of the buckets added here, by id, for finding their archives again.
  const added = new Map<string, Settings>();
  const startedWith: LibraryData = structuredClone(library.snapshot);
  // The archives keep their names however long the page stays open.
  const archivedAt = Date.now();
  let nextId = 1;
  const changed = () => {
    emit(EVENTS.onBackupFolders, structuredClone(destinations));
    return structuredClone(destinations);
  };
  /** Reaches the bucket a reference names; answers whether its archives are encrypted. */
  const reach = async (bucket: unknown): Promise<boolean> => {
    const ref = (bucket ?? {}) as { saved?: unknown; given?: Settings; secret?: unknown };
    if (typeof ref.saved === "string") {
      const found = destinations.find((d) => d.id === ref.saved && d.kind === "bucket");
      if (!found) refuse("not_found", "", "No such bucket");
      await wait(BUCKET_DELAY_MS);
      return found.sealed === true;
    }
    if (!ref.given) refuse("invalid_request", "", "bucket: missing field `saved`");
    await reachBucket(ref.given, ref.secret);
    return ref.given.bucket.trim() === KEYED_BUCKET;
  };
  return {
    get_backup_folders: () => destinations,
    // The demo has no folder dialog: it adds one folder the person could have chosen.
    add_backup_folder: () => {
      const path = `/media/demo/USB stick/Backups ${nextId}`;
      destinations = [...destinations, folder(`demo-folder-${nextId++}`, path, { last_copy_at: new Date().toISOString() })];
      return changed();
    },
    remove_backup_folder: (a) => {
      if (!destinations.some((d) => d.id === a.id)) refuse("not_found", "", "No such backup folder");
      destinations = destinations.filter((d) => d.id !== a.id);
      added.delete(String(a.id));
      return changed();
    },
    open_backup_folder: (a) => {
      if (!destinations.some((d) => d.id === a.id && d.kind === "folder")) refuse("not_found", "", "No such backup folder");
      return null;
    },
    test_backup_bucket: async (a) => {
      const settings = a.settings as Settings;
      await reachBucket(settings, a.secret);
      return { key_exists: settings.bucket.trim() === KEYED_BUCKET };
    },
    add_backup_bucket: async (a) => {
      const settings = a.settings as Settings;
      const taken = destinations.some((d) => d.kind === "bucket" && added.has(d.id) && place(added.get(d.id)!) === place(settings));
      if (taken) refuse("invalid_request", "backup_folder_taken", "The bucket is in the list already");
      await reachBucket(settings, a.secret);
      const passphrase = a.passphrase;
      if (passphrase === "") refuse("invalid_request", "", "The passphrase is empty");
      if (typeof passphrase === "string" && settings.bucket.trim() === KEYED_BUCKET && passphrase !== DEMO_PASSPHRASE)
        refuse("invalid_request", "wrong_passphrase", "the passphrase does not open the key file");
      const id = `demo-bucket-${nextId++}`;
      added.set(id, settings);
      destinations = [...destinations, bucketView(id, viewPath(settings), typeof passphrase === "string", { last_copy_at: null, size: null })];
      // The first archive follows, as the program starts one at once.
      setTimeout(() => {
        destinations = destinations.map((d) => (d.id === id ? { ...d, last_copy_at: new Date().toISOString(), size: 1_468_006 } : d));
        changed();
      }, BUCKET_DELAY_MS);
      return changed();
    },
    list_archives: async (a) => demoArchives(await reach(a.bucket), archivedAt),
    restore_archive: async (a) => {
      const archive = demoArchives(await reach(a.bucket), archivedAt).find((x) => x.key === a.key);
      if (!archive) refuse("invalid_request", "archive_damaged", "the archive is not in the bucket");
      if (archive.sealed && a.passphrase !== DEMO_PASSPHRASE) refuse("invalid_request", "wrong_passphrase", "the passphrase does not open the key file");
      library.replace(structuredClone(startedWith));
      emit(EVENTS.onLibraryInvalidated, null);
      const bookmarks = startedWith.bookmarks.filter((b) => b.deleted_at === null).length;
      return { outcome: "restored", bookmarks, previous: `tessalytack.before-restore-${new Date().toISOString().replace(/[-:.]/g, "")}.db` };
    },
  };
}
