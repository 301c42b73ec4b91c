import { describe, expect, it } from "vitest";
import { syncSituation } from "../../src/demo/sync";
import {
  currentSyncStatus,
  PROBLEMS,
  problemBanner,
  requestKey,
  shortStatus,
  syncBanners,
  syncView,
  takeSyncStatus,
  type SyncStatus,
} from "../../src/views/sync/status";
import { codeReady, countdownText } from "../../src/views/account/account";

const context = { main: "Studio", computers: "2 computers", relative: () => "5 minutes ago", offset: (ms: number) => `${ms} ms` };
const main = syncSituation("on");
const other = syncSituation("other");
const paused = (reason: string, extra: Partial<SyncStatus> = {}): SyncStatus => ({ ...main, phase: { state: "paused", reason } as SyncStatus["phase"], ...extra });

describe("the sync status record", () => {
  it("keeps the record with the higher seq and ignores a lower one", () => {
    takeSyncStatus({ ...main, seq: 50 });
    takeSyncStatus({ ...main, seq: 49, enabled: false });
    expect(currentSyncStatus()?.seq).toBe(50);
    expect(currentSyncStatus()?.enabled).toBe(true);
    takeSyncStatus({ ...main, seq: 50, error: "peer_error" });
    expect(currentSyncStatus()?.error).toBe("peer_error");
    takeSyncStatus({ not: "a status" });
    expect(currentSyncStatus()?.seq).toBe(50);
  });

  it("names each pairing code and main-role request once, only for this main computer", () => {
    const pairing = syncSituation("pairing");
    expect(requestKey(pairing)).toBe(`pair:${pairing.pairing!.peer}:${pairing.pairing!.code}`);
    expect(requestKey({ ...pairing, pairing: { ...pairing.pairing!, code: "111222" } })).not.toBe(requestKey(pairing));
    expect(requestKey(syncSituation("main_asked"))).toMatch(/^main:/);
    expect(requestKey(syncSituation("pending"))).toBeNull();
    expect(requestKey({ ...pairing, enabled: false })).toBeNull();
  });
});

describe("the banner of every problem key", () => {
  const table: [string, string | undefined][] = [
    ["pairing_rejected", "retry"],
    ["pairing_timeout", "retry"],
    ["pairing_bad_signature", "retry"],
    ["pairing_hub_update_needed", "retry"],
    ["pairing_too_many_attempts", "retry"],
    ["relay_refused", "retry"],
    ["peer_error", "retry"],
    ["library_failed", "retry"],
    ["pairing_update_needed", "update"],
    ["hub_offline", "startOver"],
    ["untrusted_hub", "startOver"],
    ["stale_sign_in", "startOver"],
    ["start_over_unavailable", "startOver"],
    ["library_replaced", "addAgain"],
    ["pairing_busy", undefined],
    ["not_allowed", undefined],
    ["hub_change_denied", undefined],
    ["hub_change_timeout", undefined],
    ["key_lost", undefined],
  ];
  it("covers every key the page knows", () => expect(table.map(([key]) => key).sort()).toEqual([...PROBLEMS].sort()));
  it.each(table)("%s: title, body and action %s on another computer", (problem, action) => {
    const banner = problemBanner(other, problem, context);
    expect(banner.title).toEqual({ key: `sync.problem.${problem}`, values: { name: "Studio" } });
    expect(banner.body?.key).toBe(`sync.problem.${problem}Body`);
    expect(banner.action).toBe(action);
  });
  it("offers no start over on the main computer itself", () => {
    for (const problem of ["hub_offline", "untrusted_hub", "stale_sign_in", "start_over_unavailable"]) expect(problemBanner(main, problem, context).action).toBeUndefined();
  });
  it("gives an unknown key the general sentence", () => expect(problemBanner(other, "brand_new", context).title.key).toBe("sync.problem.other"));
});

describe("the phase banners and the short status", () => {
  const table: [string, SyncStatus, string, string | undefined, string | null][] = [
    ["offline", paused("offline"), "sync.banner.offline", undefined, "sync.short.offline"],
    ["clock 499 ms", paused("clock_skew", { clock_offset_ms: 499 }), "sync.banner.clock", "retry", "sync.short.clock"],
    ["clock 500 ms", paused("clock_skew", { clock_offset_ms: 500 }), "sync.banner.clockBy", "retry", "sync.short.clock"],
    ["clock -800 ms", paused("clock_skew", { clock_offset_ms: -800 }), "sync.banner.clockBy", "retry", "sync.short.clock"],
    ["clock unknown", paused("clock_skew", { clock_offset_ms: null }), "sync.banner.clock", "retry", "sync.short.clock"],
    ["update from a computer", syncSituation("update"), "sync.banner.updateFrom", "update", "sync.short.update"],
    ["update", paused("update_needed"), "sync.banner.update", "update", "sync.short.update"],
    ["revoked", paused("revoked"), "sync.banner.revoked", "addAgain", "sync.short.removed"],
    ["device limit", paused("device_limit"), "sync.banner.deviceLimit", "retry", "sync.short.deviceLimit"],
    ["replaced", paused("replaced"), "sync.banner.replaced", "retry", "sync.short.stopped"],
    ["signed out", paused("signed_out"), "sync.banner.signedOut", "signIn", "sync.short.signedOut"],
    ["started over, no notice", paused("started_over"), "sync.banner.startedOverSomewhere", "join", "sync.short.startedOver"],
    ["started over with its notice", syncSituation("started_over"), "sync.banner.startedOver", "join", "sync.short.startedOver"],
    ["no service", { ...main, phase: { state: "unavailable", reason: "no_service" } }, "sync.banner.noService", undefined, "sync.short.stopped"],
    ["library not ready", { ...main, phase: { state: "unavailable", reason: "library_not_ready" } }, "sync.banner.notReady", undefined, "sync.short.stopped"],
    ["connecting", { ...main, phase: { state: "connecting" } }, "sync.banner.connecting", undefined, "sync.short.connecting"],
    ["pending", syncSituation("pending"), "sync.banner.pending", "retry", "sync.short.waitingMain"],
    ["syncing", syncSituation("syncing"), "sync.banner.syncing", undefined, "sync.short.syncing"],
    ["asking for the main role", syncSituation("asking_main"), "sync.banner.askingMain", undefined, "sync.short.on"],
    ["others offline", syncSituation("others_offline"), "sync.banner.othersOffline", undefined, "sync.short.othersOffline"],
    ["synced", main, "sync.banner.synced", undefined, "sync.short.on"],
    ["never synced", { ...main, last_sync_at: null }, "sync.banner.notSynced", undefined, "sync.short.notYet"],
    ["a problem", { ...main, error: "peer_error" }, "sync.problem.peer_error", "retry", "sync.short.problem"],
    ["a pairing that needs an update", { ...other, error: "pairing_update_needed" }, "sync.problem.pairing_update_needed", "update", "sync.short.update"],
    ["off", syncSituation(null), "sync.banner.connecting", undefined, null],
  ];
  it.each(table)("%s", (_, status, banner, action, short) => {
    const first = syncBanners(status, context)[0];
    expect(first?.title.key).toBe(banner);
    expect(first?.action).toBe(action);
    expect(shortStatus(status, context)?.key ?? null).toBe(short);
  });
  it("lists one banner per notice after the phase, and a device notice offers review", () => {
    const banners = syncBanners(syncSituation("added"), context);
    expect(banners.map((b) => b.title.key)).toEqual(["sync.banner.synced", "sync.banner.added"]);
    expect(banners[1]!.action).toBe("review");
    expect(banners[1]!.body?.key).toBe("sync.banner.addedBy");
  });
  it("says the main computer is offline under the synced line", () => {
    const third = { ...other.devices[1]!, id: "third", name: "Third" };
    const away = { ...other, devices: [...other.devices.map((d) => (d.is_hub ? { ...d, online: false } : d)), third] };
    expect(syncBanners(away, context)[0]!.body).toEqual({ key: "sync.banner.mainOffline", values: { name: "Studio" } });
  });
});

describe("the dialog's view, first match wins", () => {
  const table: [string | null, string][] = [
    [null, "setup"],
    ["off_join", "setup"],
    ["on", "overview"],
    ["other", "overview"],
    ["start_over", "overview"],
    ["pairing", "pairHub"],
    ["main_asked", "mainAsked"],
    ["pending", "waiting"],
    ["rejected", "waiting"],
    ["pending_update", "waiting"],
    ["pending_offline", "waiting"],
    ["receiving", "receiving"],
    ["syncing", "overview"],
    ["signed_out", "overview"],
  ];
  it.each(table)("%s shows %s", (situation, view) => expect(syncView(syncSituation(situation))).toBe(view));
  it("a main computer asked for a pairing while a main-role request stands shows the pairing first", () => {
    const both = { ...syncSituation("pairing"), hub_change: { role: "hub" as const, peer: "x", peer_name: "X" } };
    expect(syncView(both)).toBe("pairHub");
  });
  it("a pending computer paused for an update waits", () => {
    const waiting = { ...other, device: { ...other.device!, status: "pending" as const }, phase: { state: "paused" as const, reason: "update_needed" as const } };
    expect(syncView(waiting)).toBe("waiting");
  });
});

describe("account codes", () => {
  it.each([
    ["123456", true],
    ["123 456", true],
    ["123-456", true],
    ["12345", false],
    ["12 345", false],
    ["abcdef", false],
  ])("%s is ready: %s", (code, ready) => expect(codeReady(code)).toBe(ready));
  it("writes the countdown as minutes and two-digit seconds", () => {
    expect([60, 59, 10, 1].map(countdownText)).toEqual(["1:00", "0:59", "0:10", "0:01"]);
  });
});
