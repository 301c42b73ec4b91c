// The sync status record of the program (answer of get_sync_status and of the commands that
// change sync, payload of sync-status), and the account records the account dialogs read.
export type PauseReason = "offline" | "clock_skew" | "update_needed" | "revoked" | "device_limit" | "replaced" | "signed_out" | "started_over";

export type SyncPhase =
  | { state: "off" | "connecting" | "pending" | "online" }
  | { state: "unavailable"; reason: "no_service" | "library_not_ready" }
  | { state: "syncing"; done: number; total: number }
  | { state: "paused"; reason: PauseReason };

export interface SyncDevice {
  id: string;
  name: string;
  online: boolean;
  is_hub: boolean;
  status: "active" | "pending";
  last_seen: string | null;
  platform: string | null;
  app: string | null;
  last_sync_at: string | null;
}

export interface SyncNotice {
  id: string;
  kind: "device_added" | "started_over";
  name?: string | null;
  by_name?: string | null;
  at: string;
}

export interface SyncStatus {
  seq: number;
  available: boolean;
  enabled: boolean;
  phase: SyncPhase;
  error: string | null;
  device: { id: string; name: string; status: "active" | "pending" } | null;
  devices: SyncDevice[];
  hub: string | null;
  is_hub: boolean;
  last_sync_at: string | null;
  bookmarks: number | null;
  clock_offset_ms: number | null;
  epoch: number | null;
  update_from: string | null;
  pairing: { role: "hub" | "asking"; peer: string; peer_name: string | null; code: string | null } | null;
  hub_change: { role: "hub" | "asking"; peer: string; peer_name: string | null } | null;
  notices: SyncNotice[];
}


export interface SyncAccountView {
  main_name: string | null;
  main_online: boolean | null;
  main_last_seen: number | null;
}
