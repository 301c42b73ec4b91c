// The demo's sync and account: one situation chosen by a scenario switch, imitated well enough
// that every view, banner and dialog of sync and of the account can be tried in a browser.
import { EVENTS } from "../ipc/catalogue";
import { CommandError } from "../ipc/errors";
import type { SyncDevice, SyncNotice, SyncStatus } from "../ipc/syncRecords";
import type { AccountView } from "../ipc/programRecords";

const NETWORK_MS = 300;
const MINUTE = 60_000;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;
const CODE = "482913";

const THIS = "6f1c2a40-0000-4000-8000-000000000001";
const MAIN = "6f1c2a40-0000-4000-8000-000000000002";
const OTHER = "6f1c2a40-0000-4000-8000-000000000003";
const NEW = "6f1c2a40-0000-4000-8000-000000000004";

const ago = (ms: number) => new Date(Date.now() - ms).toISOString();

function device(id: string, name: string, extra: Partial<SyncDevice> = {}): SyncDevice {
  return { id, name, online: true, is_hub: false, status: "active", last_seen: ago(0), platform: "linux", app: "0.1.0", last_sync_at: ago(5 * MINUTE), ...extra };
}

const OFF: SyncStatus = {
  seq: 1,
  available: true,
  enabled: false,
  phase: { state: "off" },
  error: null,
  device: { id: THIS, name: "Demo laptop", status: "active" },
  devices: [],
  hub: null,
  is_hub: false,
  last_sync_at: null,
  bookmarks: null,
  clock_offset_ms: null,
  epoch: null,
  update_from: null,
  pairing: null,
  hub_change: null,
  notices: [],
};

/** Sync on with this computer as the main one and one other computer. */
function asMain(extra: Partial<SyncStatus> = {}): SyncStatus {
  return {
    ...OFF,
    enabled: true,
    phase: { state: "online" },
    devices: [device(THIS, "Demo laptop", { is_hub: true }), device(OTHER, "Travel laptop")],
    hub: THIS,
    is_hub: true,
    last_sync_at: ago(5 * MINUTE),
    bookmarks: 6,
    clock_offset_ms: 40,
    epoch: 3,
    ...extra,
  };
}

/** Sync on with another computer as the main one. */
function asOther(extra: Partial<SyncStatus> = {}, mainOnline = true, mainSeen = 0): SyncStatus {
  return {
    ...asMain(),
    devices: [device(MAIN, "Studio desktop", { is_hub: true, online: mainOnline, last_seen: ago(mainSeen) }), device(THIS, "Demo laptop")],
    hub: MAIN,
    is_hub: false,
    ...extra,
  };
}

function asking(extra: Partial<SyncStatus> = {}, mainOnline = true): SyncStatus {
  return asOther(
    {
      phase: { state: "pending" },
      device: { id: THIS, name: "Demo laptop", status: "pending" },
      devices: [device(MAIN, "Studio desktop", { is_hub: true, online: mainOnline, last_seen: ago(mainOnline ? 0 : 3 * DAY) })],
      pairing: { role: "asking", peer: MAIN, peer_name: "Studio desktop", code: CODE },
      last_sync_at: null,
      bookmarks: null,
      ...extra,
    },
    mainOnline,
  );
}

const addedNotice: SyncNotice = { id: "n-added", kind: "device_added", name: "Travel laptop", by_name: "Studio desktop", at: ago(2 * HOUR) };

export function syncSituation(name: string | null): SyncStatus {
  switch (name) {
    case "on":
      return asMain();
    case "other":
      // Listed online, but the relay has not seen it for a while: asking it for the main role fails.
      return asOther({}, true, 20 * MINUTE);
    case "start_over":
      return asOther({ error: "hub_offline" }, false, 3 * DAY);
    case "no_key":
      return asOther({ error: "key_lost" });
    case "pairing":
      return asMain({ pairing: { role: "hub", peer: NEW, peer_name: "New laptop", code: CODE } });
    case "pending":
      return asking();
    case "rejected":
      return asking({ error: "pairing_rejected", pairing: null });
    case "pending_busy":
      return asking({ error: "pairing_busy" });
    case "pending_update":
      return asking({ error: "pairing_update_needed", phase: { state: "paused", reason: "update_needed" } });
    case "pending_hub_update":
      return asking({ error: "pairing_hub_update_needed" });
    case "pending_tries":
      return asking({ error: "pairing_too_many_attempts" });
    case "pending_offline":
      return asking({}, false);
    case "pending_unavailable":
      return asking({ error: "start_over_unavailable" }, false);
    case "receiving":
      return asOther({ phase: { state: "syncing", done: 120, total: 400 }, last_sync_at: null, bookmarks: null });
    case "syncing":
      return asMain({ phase: { state: "syncing", done: 3, total: 12 } });
    case "main_asked":
      return asMain({ hub_change: { role: "hub", peer: OTHER, peer_name: "Travel laptop" } });
    case "asking_main":
      return asOther({ hub_change: { role: "asking", peer: MAIN, peer_name: "Studio desktop" } });
    case "offline":
      return asMain({ phase: { state: "paused", reason: "offline" } });
    case "others_offline":
      return asMain({ devices: [device(THIS, "Demo laptop", { is_hub: true }), device(OTHER, "Travel laptop", { online: false, last_seen: ago(3 * HOUR) })] });
    case "added":
      return asOther({ notices: [addedNotice] });
    case "skew":
      return asMain({ phase: { state: "paused", reason: "clock_skew" }, clock_offset_ms: 1800 });
    case "update":
      return asMain({ phase: { state: "paused", reason: "update_needed" }, update_from: OTHER });
    case "revoked":
      return asOther({ phase: { state: "paused", reason: "revoked" } });
    case "signed_out":
      return asMain({ phase: { state: "paused", reason: "signed_out" } });
    case "started_over":
      return asOther({
        phase: { state: "paused", reason: "started_over" },
        notices: [{ id: "n-started", kind: "started_over", by_name: "Studio desktop", at: ago(HOUR) }],
      });
    case "crowd":
      return asMain({
        devices: [device(THIS, "Demo laptop", { is_hub: true }), ...Array.from({ length: 49 }, (_, i) => device(`dev-${i + 1}`, `Computer ${i + 1}`, { online: i % 3 !== 0 }))],
        notices: Array.from({ length: 20 }, (_, i) => ({ id: `n-${i + 1}`, kind: "device_added" as const, name: `Computer ${i + 1}`, by_name: "Demo laptop", at: ago((i + 1) * HOUR) })),
      });
    default:
      return OFF;
  }
}

/** Who holds the library already when sync is off, by situation: name, online, last seen. */
function offMain(name: string | null): { main_name: string | null; main_online: boolean | null; main_last_seen: number | null } {
  switch (name) {
    case "off_join":
      return { main_name: "Studio desktop", main_online: true, main_last_seen: Date.now() - MINUTE };
    case "off_join_offline":
      return { main_name: "Studio desktop", main_online: false, main_last_seen: Date.now() - 2 * HOUR };
    case "off_join_away":
      return { main_name: "Studio desktop", main_online: false, main_last_seen: Date.now() - 3 * DAY };
    default:
      return { main_name: null, main_online: null, main_last_seen: null };
  }
}

const wait = (ms: number) => new Promise((done) => setTimeout(done, ms));
const digits = (code: unknown) => String(code ?? "").replace(/[^0-9]/g, "");

export interface SyncSwitches {
  sync: string | null;
  /** "none": nobody signed in yet; "pending": only a deletion whose outcome never arrived is known. */
  account: string | null;
  deletionFresh: boolean;
  deletionGone: boolean;
}

export function syncHandlers(switches: SyncSwitches, emit: (event: string, payload: unknown) => void) {
  let status: SyncStatus = structuredClone(syncSituation(switches.sync));
  const account: AccountView = {
    email: switches.account === "none" || switches.account === "pending" ? null : "reader@example.com",
    deletion_pending: switches.account === "pending" ? "gone@example.com" : null,
  };
  let fresh = switches.deletionFresh;

  const change = (patch: Partial<SyncStatus>): SyncStatus => {
    status = { ...status, ...patch, seq: status.seq + 1 };
    emit(EVENTS.onSyncStatus, structuredClone(status));
    return status;
  };
  const running = () => {
    if (!status.enabled) throw new CommandError("invalid_request", "Sync is not running");
  };
  const signedIn = () => {
    if (!account.email) throw new CommandError("invalid_request", "Not signed in", "signed_out");
  };
  const checkCode = (code: unknown) => {
    const given = digits(code);
    if (given === "999999") throw new CommandError("network", "Too many codes tried", "too_many_messages");
    if (given.length !== 6 || given === "000000") throw new CommandError("invalid_request", "The code did not work", "wrong_code");
  };
  const thisName = () => status.device?.name ?? "Demo laptop";

  return {
    get_sync_status: () => status,
    get_sync_account: async () => {
      await wait(NETWORK_MS);
      signedIn();
      return offMain(switches.sync);
    },
    enable_sync: async (a: Record<string, unknown>) => {
      await wait(NETWORK_MS);
      const name = typeof a.name === "string" && a.name.trim() !== "" ? a.name.trim() : thisName();
      const me = { id: THIS, name, status: "active" as const };
      // Without an account the controller has nothing to connect with: it waits for a sign-in.
      if (!account.email) return change({ ...OFF, enabled: true, device: me, phase: { state: "paused", reason: "signed_out" }, seq: status.seq });
      if (switches.sync?.startsWith("off_join")) {
        const online = switches.sync === "off_join";
        return change({ ...asking({}, online), device: { ...me, status: "pending" }, seq: status.seq });
      }
      return change({ ...asMain({ devices: [device(THIS, name, { is_hub: true })], last_sync_at: null, bookmarks: null }), device: me, seq: status.seq });
    },
    disable_sync: () => change({ enabled: false, phase: { state: "off" }, pairing: null, hub_change: null, error: null }),
    sync_now: async () => {
      running();
      await wait(NETWORK_MS);
      const phase = status.phase;
      const mended = phase.state === "paused" && ["clock_skew", "device_limit", "replaced"].includes(phase.reason);
      return change({ error: null, ...(mended ? { phase: { state: "online" as const }, clock_offset_ms: 40 } : {}), last_sync_at: new Date().toISOString() });
    },
    approve_device: (a: Record<string, unknown>) => {
      running();
      const peer = status.pairing;
      if (!peer || peer.peer !== a.device) throw new CommandError("not_found", "No computer asks to join");
      return change({ pairing: null, devices: [...status.devices, device(peer.peer, peer.peer_name ?? "New computer", { last_sync_at: null })] });
    },
    reject_device: () => {
      running();
      return change({ pairing: null });
    },
    remove_device: (a: Record<string, unknown>) => {
      running();
      return change({ devices: status.devices.filter((d) => d.id !== a.device) });
    },
    rename_device: (a: Record<string, unknown>) => {
      running();
      const name = String(a.name ?? "").trim();
      if (name === "") throw new CommandError("invalid_request", "The name is empty");
      const device = status.device && status.device.id === a.device ? { ...status.device, name } : status.device;
      return change({ device, devices: status.devices.map((d) => (d.id === a.device ? { ...d, name } : d)) });
    },
    request_main: async () => {
      running();
      await wait(NETWORK_MS);
      const main = status.devices.find((d) => d.id === status.hub);
      // The relay knows better than the listing whether the main computer can be reached now.
      const unseen = main?.last_seen ? Date.now() - new Date(main.last_seen).getTime() > 15 * MINUTE : false;
      if (main && (!main.online || unseen)) throw new CommandError("network", "The main computer is offline", "hub_offline");
      return change({ hub_change: { role: "asking", peer: status.hub ?? MAIN, peer_name: main?.name ?? null } });
    },
    answer_main_request: (a: Record<string, unknown>) => {
      running();
      const asker = status.hub_change?.peer ?? null;
      if (a.allow !== true || !asker) return change({ hub_change: null });
      return change({ hub_change: null, hub: asker, is_hub: false, devices: status.devices.map((d) => ({ ...d, is_hub: d.id === asker })) });
    },
    send_start_over_code: async () => {
      await wait(NETWORK_MS);
      signedIn();
      return account.email;
    },
    start_over: async (a: Record<string, unknown>) => {
      await wait(NETWORK_MS);
      checkCode(a.code);
      const me = status.device ?? OFF.device!;
      return change({ ...asMain({ devices: [device(me.id, me.name, { is_hub: true })], epoch: (status.epoch ?? 0) + 1 }), device: { ...me, status: "active" }, seq: status.seq });
    },
    join_sync_again: async () => {
      running();
      await wait(NETWORK_MS);
      return change({ phase: { state: "online" }, error: null, notices: status.notices.filter((n) => n.kind !== "started_over") });
    },
    dismiss_sync_notice: (a: Record<string, unknown>) => change({ notices: status.notices.filter((n) => n.id !== a.id) }),
    copy_sync_report: () => {
      const report = `Tessaly Tack sync report\nphase: ${status.phase.state}\ncomputers: ${status.devices.length}`;
      void navigator.clipboard?.writeText(report).catch(() => {});
      return report;
    },
    get_account: () => ({ ...account }),
    sign_out: () => {
      account.email = null;
      return { ...account };
    },
    send_sign_in_code: async () => {
      await wait(NETWORK_MS);
      return null;
    },
    verify_sign_in_code: async (a: Record<string, unknown>) => {
      await wait(NETWORK_MS);
      checkCode(a.code);
      account.email = String(a.email ?? "").trim();
      fresh = true;
      if (status.phase.state === "paused" && status.phase.reason === "signed_out")
        change(status.devices.length > 0 ? { phase: { state: "online" } } : { ...asMain({ devices: [device(THIS, thisName(), { is_hub: true })], last_sync_at: null, bookmarks: null }), seq: status.seq });
      return { ...account };
    },
    send_account_code: async () => {
      await wait(NETWORK_MS);
      return account.email ?? account.deletion_pending;
    },
    get_account_deletion: async (a: Record<string, unknown>) => {
      await wait(NETWORK_MS);
      if (a.code === null || a.code === undefined) {
        if (!fresh) throw new CommandError("invalid_request", "The sign-in is too old for this", "fresh_sign_in");
      } else {
        checkCode(a.code);
        fresh = true;
      }
      return { email: account.email, can_wait: false, wait_until: null, scheduled: null };
    },
    keep_account: () => ({ status: "kept", delete_at: null }),
    delete_account: async () => {
      await wait(NETWORK_MS);
      if (!fresh) throw new CommandError("invalid_request", "The sign-in is too old for this", "fresh_sign_in");
      account.email = null;
      account.deletion_pending = null;
      change({ enabled: false, phase: { state: "off" }, pairing: null, hub_change: null, error: null, devices: [] });
      return { status: "deleted", delete_at: null };
    },
    check_account_deletion: async () => {
      await wait(NETWORK_MS);
      if (switches.deletionGone) {
        account.email = null;
        account.deletion_pending = null;
        return { status: "signed_out", delete_at: null };
      }
      return { status: "active", delete_at: null };
    },
  };
}
