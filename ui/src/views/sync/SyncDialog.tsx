// The sync dialog: turning sync on, pairing a computer with the main one, answering a request
// for the main role, the progress of a first copy, the computers with their problems and ways
// out, the details, and starting over. Names of computers come from other devices: they are
// shown only as text, cut with an ellipsis and whole in their tooltip.
import { useEffect, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { AlertTriangle, Crown, Laptop, MoreHorizontal } from "lucide-react";
import { errorText } from "../../i18n/errors";
import { api } from "../../ipc/client";
import { toCommandError } from "../../ipc/errors";
import type { SyncAccountView } from "../../ipc/syncRecords";
import { serves } from "../../ipc/serving";
import { useNavigation } from "../../shell/navigationContext";
import { registerSurface, type SurfaceProps } from "../../shell/surfaces";
import { carriesVersion, useUpdateStatus } from "../../shell/updateStatus";
import { BUTTON, DANGER, FIELD, Modal, PRIMARY } from "../../widgets/Modal";
import "../account/SignInDialog";
import {
  isMainComputer,
  mainDevice,
  syncBanners,
  syncView,
  takeSyncStatus,
  useSyncStatus,
  type Banner,
  type BannerAction,
  type SyncDevice,
  type SyncStatus,
} from "./status";
import { useSyncWords } from "./words";
import { startOverLead, StartOver } from "./StartOver";
import { Details } from "./Details";

const RECENT_MS = 900_000;
const DAY_MS = 86_400_000;

type Flow = { kind: "main" } | { kind: "details" } | { kind: "startOver"; fromMakeMain: boolean } | { kind: "remove"; device: SyncDevice };

/** A computer's name as plain text, cut when long. */
export function Name({ text, className = "" }: { text: string; className?: string }) {
  return (
    <span className={`block min-w-0 truncate ${className}`} title={text} data-testid="computer-name">
      {text}
    </span>
  );
}

export function SyncDialog({ close }: SurfaceProps) {
  const { t } = useTranslation();
  const status = useSyncStatus();
  const [flow, setFlow] = useState<Flow>({ kind: "main" });
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const navigation = useNavigation();
  const update = useUpdateStatus();
  const words = useSyncWords(status);
  const [highlight, setHighlight] = useState<string | null>(null);
  // After asking for the main role, the answer comes as a later status: a main computer that
  // cannot be reached sends the person to start over, any other problem ends the wait.
  const [awaitingMain, setAwaitingMain] = useState(false);
  useEffect(() => {
    if (!awaitingMain || !status) return;
    if (status.error === "hub_offline") {
      setAwaitingMain(false);
      setFlow({ kind: "startOver", fromMakeMain: true });
    } else if (status.error || isMainComputer(status)) setAwaitingMain(false);
  }, [awaitingMain, status]);

  /** Busy on and the error cleared; the command; a status it answers replaces the one shown. */
  const command = async (call: () => Promise<unknown>, failed?: (error: unknown) => boolean): Promise<boolean> => {
    setBusy(true);
    setError(null);
    try {
      takeSyncStatus(await call());
      return true;
    } catch (failure) {
      if (!failed?.(failure)) setError(errorText(t, failure));
      return false;
    } finally {
      setBusy(false);
    }
  };

  if (!status)
    return (
      <Modal label={t("sync.title")} onClose={close} testId="sync-dialog" width="w-[520px]">
        <h2 className="text-lg font-semibold">{t("sync.title")}</h2>
        <p className="mt-2 text-sm text-muted">{t("sync.banner.connecting")}</p>
      </Modal>
    );

  const startOver = (fromMakeMain = false) => {
    setError(null);
    setFlow({ kind: "startOver", fromMakeMain });
  };
  const act = (action: BannerAction, banner: Banner) => {
    switch (action) {
      case "retry":
        return void command(() => api.syncNow());
      case "update":
        if (carriesVersion(update) && serves("install_update")) navigation.setSurface("update");
        else {
          navigation.openSettings();
          close();
        }
        return;
      case "signIn":
        return navigation.setSurface("signIn");
      case "join":
        return void command(() => api.joinSyncAgain());
      case "addAgain":
        return void command(() => api.enableSync(status.device?.name ?? null));
      case "startOver":
        return startOver();
      case "review":
        if (banner.notice) {
          setHighlight(banner.notice.name ?? null);
          void command(() => api.dismissSyncNotice(banner.notice!.id));
        }
        return;
    }
  };

  const view = syncView(status);
  let body: ReactNode;
  let title = t("sync.title");
  if (flow.kind === "startOver") {
    title = t("sync.startOver.title");
    body = <StartOver status={status} lead={startOverLead(t, status, flow.fromMakeMain)} busy={busy} command={command} onDone={() => setFlow({ kind: "main" })} />;
  } else if (flow.kind === "details") {
    title = t("sync.detailsDialog.title");
    body = <Details status={status} onBack={() => setFlow({ kind: "main" })} />;
  } else if (flow.kind === "remove") {
    title = t("sync.removeTitle", { name: flow.device.name });
    body = (
      <div data-testid="remove-confirm">
        <p className="text-sm">{t("sync.removeText", { name: flow.device.name })}</p>
        <div className="mt-5 flex justify-end gap-2">
          <button type="button" className={BUTTON} disabled={busy} onClick={() => setFlow({ kind: "main" })}>
            {t("common.cancel")}
          </button>
          <button
            type="button"
            className={DANGER}
            disabled={busy}
            data-testid="remove-confirm-button"
            onClick={() => void command(() => api.removeDevice(flow.device.id)).then((done) => done && setFlow({ kind: "main" }))}
          >
            {t("sync.removeConfirm")}
          </button>
        </div>
      </div>
    );
  } else
    body = (
      <MainView
        view={view}
        status={status}
        busy={busy}
        command={command}
        act={act}
        close={close}
        highlight={highlight}
        openDetails={() => setFlow({ kind: "details" })}
        remove={(device) => setFlow({ kind: "remove", device })}
        startOver={startOver}
        awaitMain={() => setAwaitingMain(true)}
        words={words}
      />
    );

  return (
    <Modal label={title} busy={busy} onClose={close} testId="sync-dialog" width="w-[520px]">
      <div data-view={flow.kind === "main" ? view : flow.kind} data-testid="sync-view">
        <h2 className="truncate text-lg font-semibold" data-testid="sync-title" title={title}>
          {title}
        </h2>
        {error && (
          <p className="mt-2 rounded-lg bg-danger-soft px-3 py-2 text-sm text-on-danger-soft" role="alert" data-testid="sync-error">
            {error}
          </p>
        )}
        <div className="mt-3 max-h-[70vh] overflow-y-auto">{body}</div>
      </div>
    </Modal>
  );
}

type Command = (call: () => Promise<unknown>, failed?: (error: unknown) => boolean) => Promise<boolean>;
type SyncWords = ReturnType<typeof useSyncWords>;

function MainView(props: {
  view: ReturnType<typeof syncView>;
  status: SyncStatus;
  busy: boolean;
  command: Command;
  act(action: BannerAction, banner: Banner): void;
  close(): void;
  highlight: string | null;
  openDetails(): void;
  remove(device: SyncDevice): void;
  startOver(fromMakeMain?: boolean): void;
  awaitMain(): void;
  words: SyncWords;
}) {
  const { view, status, busy, command, words } = props;
  const { t } = useTranslation();
  const main = words.context.main;
  switch (view) {
    case "setup":
      return <Setup status={status} busy={busy} command={command} />;
    case "pairHub": {
      const pairing = status.pairing!;
      return (
        <div>
          <p className="text-md font-medium">{t("sync.pair.joinTitle", { name: pairing.peer_name ?? t("sync.pair.newComputer") })}</p>
          <p className="mt-1 text-sm [overflow-wrap:anywhere]">{t("sync.pair.joinLead", { name: pairing.peer_name ?? t("sync.pair.newComputer") })}</p>
          <CodeDigits label={t("sync.pair.code")} code={pairing.code ?? ""} testId="pair-code" />
          <p className="text-sm text-muted">{t("sync.pair.joinHint")}</p>
          <div className="mt-5 flex justify-end gap-2">
            {serves("reject_device") && (
              <button type="button" className={BUTTON} disabled={busy} data-testid="pair-reject" onClick={() => void command(() => api.rejectDevice(pairing.peer))}>
                {t("sync.pair.reject")}
              </button>
            )}
            {serves("approve_device") && (
              <button type="button" className={PRIMARY} disabled={busy} data-testid="pair-match" onClick={() => void command(() => api.approveDevice(pairing.peer))}>
                {t("sync.pair.match")}
              </button>
            )}
          </div>
        </div>
      );
    }
    case "mainAsked": {
      const change = status.hub_change!;
      const asker = status.devices.find((d) => d.id === change.peer);
      const name = change.peer_name ?? asker?.name ?? t("sync.pair.newComputer");
      return (
        <div>
          <p className="text-md font-medium [overflow-wrap:anywhere]">{t("sync.hubChange.title", { name })}</p>
          <p className="mt-1 text-sm [overflow-wrap:anywhere]">{t("sync.hubChange.lead", { name: status.device?.name ?? "" })}</p>
          {asker && (
            <ul className="mt-3 rounded-lg border border-line">
              <DeviceRow device={asker} status={status} words={words} busy={busy} />
            </ul>
          )}
          <p className="mt-3 text-sm text-muted">{t("sync.hubChange.hint")}</p>
          {serves("answer_main_request") && (
            <div className="mt-5 flex justify-end gap-2">
              <button type="button" className={BUTTON} disabled={busy} data-testid="hub-deny" onClick={() => void command(() => api.answerMainRequest(false))}>
                {t("sync.hubChange.deny")}
              </button>
              <button type="button" className={PRIMARY} disabled={busy} data-testid="hub-allow" onClick={() => void command(() => api.answerMainRequest(true))}>
                {t("sync.hubChange.allow")}
              </button>
            </div>
          )}
        </div>
      );
    }
    case "waiting": {
      const away = mainAway(status);
      const banners = status.error ? syncBanners(status, words.context).slice(0, 1) : [];
      const updatePending = status.error === "pairing_update_needed" || (status.phase.state === "paused" && status.phase.reason === "update_needed");
      const offerStartOver = (away || status.error === "pairing_timeout") && !updatePending && !isMainComputer(status) && !banners.some((b) => b.action === "startOver");
      return (
        <div>
          <p className="text-md font-medium [overflow-wrap:anywhere]">{t("sync.pair.waitTitle", { name: main })}</p>
          <p className="mt-1 text-sm [overflow-wrap:anywhere]">{t("sync.pair.waitLead", { name: main })}</p>
          {status.pairing?.code ? <CodeDigits label={t("sync.pair.code")} code={status.pairing.code} testId="wait-code" /> : <p className="my-3 text-sm">{t("sync.pair.waitNoCode")}</p>}
          <p className="text-sm text-muted">{t(away ? "sync.pair.waitOffline" : "sync.pair.waitHint", { name: main })}</p>
          <BannerList banners={banners} busy={busy} act={props.act} />
          {offerStartOver && (
            <BannerList
              banners={[{ id: "startOver", title: { key: "sync.banner.startOver", values: { name: main } }, action: "startOver", tone: "problem" }]}
              busy={busy}
              act={props.act}
            />
          )}
          <div className="mt-5 flex justify-end">
            <button type="button" className={BUTTON} disabled={busy} data-testid="wait-cancel" onClick={() => void command(() => api.disableSync()).then((done) => done && props.close())}>
              {t("common.cancel")}
            </button>
          </div>
        </div>
      );
    }
    case "receiving": {
      const phase = status.phase.state === "syncing" ? status.phase : { done: 0, total: 0 };
      const fraction = phase.total > 0 ? Math.min(1, phase.done / phase.total) : 0;
      return (
        <div>
          <p className="text-sm [overflow-wrap:anywhere]">{t("sync.receive.lead", { name: main })}</p>
          <progress className="mt-3 w-full" max={1} value={fraction} data-testid="receive-progress" />
          <p className="mt-1 text-sm text-muted">{t("sync.receive.count", { done: phase.done, total: phase.total })}</p>
          <p className="mt-3 text-sm">{t("sync.receive.hint")}</p>
          <div className="mt-5 flex justify-end">
            <button type="button" className={PRIMARY} onClick={props.close}>
              {t("sync.receive.hide")}
            </button>
          </div>
        </div>
      );
    }
    default:
      return <Overview {...props} />;
  }
}

function mainAway(status: SyncStatus): boolean {
  const main = mainDevice(status);
  return !!main && !main.online;
}

function CodeDigits({ label, code, testId }: { label: string; code: string; testId: string }) {
  const spaced = code.length === 6 ? `${code.slice(0, 3)} ${code.slice(3)}` : code;
  return (
    <div className="my-4 text-center">
      <p className="text-sm text-muted">{label}</p>
      <p className="font-mono text-3xl font-semibold tracking-[0.2em]" data-testid={testId} aria-label={code.split("").join(" ")}>
        {spaced}
      </p>
    </div>
  );
}

function Setup({ status, busy, command }: { status: SyncStatus; busy: boolean; command: Command }) {
  const { t } = useTranslation();
  const navigation = useNavigation();
  const [name, setName] = useState(status.device?.name ?? "");
  const [account, setAccount] = useState<{ state: "asking" } | { state: "known"; view: SyncAccountView } | { state: "signedOut" } | { state: "failed"; text: string | null }>({ state: "asking" });
  const words = useSyncWords(status);
  useEffect(() => {
    if (!status.available || !serves("get_sync_account")) {
      setAccount({ state: "failed", text: null });
      return;
    }
    let live = true;
    api.getSyncAccount().then(
      (view) => live && setAccount({ state: "known", view: view as SyncAccountView }),
      (failure: unknown) => {
        if (!live) return;
        const detail = toCommandError(failure).detail;
        // Nobody is signed in yet: sync could only wait for a sign-in, so offer it here.
        if (detail === "signed_out") setAccount({ state: "signedOut" });
        else setAccount({ state: "failed", text: detail === "update_needed" ? errorText(t, failure) : null });
      },
    );
    return () => {
      live = false;
    };
    // Asked once, when the view shows.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  let lead = t("sync.setup.lead");
  if (account.state === "known" && account.view.main_name) {
    const seen = account.view.main_last_seen;
    const since = seen === null ? Infinity : Date.now() - seen;
    const values = { name: account.view.main_name, time: seen === null ? "" : words.relative(new Date(seen).toISOString()) };
    if (account.view.main_online && since <= RECENT_MS) lead = t("sync.setup.leadJoin", values);
    else if (since < DAY_MS) lead = t("sync.setup.leadJoinOffline", values);
    else lead = t("sync.setup.leadJoinAway", values);
  }
  return (
    <form
      onSubmit={(e) => {
        e.preventDefault();
        void command(() => api.enableSync(name.trim() === "" ? null : name.trim()));
      }}
    >
      <p className="text-sm [overflow-wrap:anywhere]" data-testid="setup-lead">
        {lead}
      </p>
      {account.state === "signedOut" && (
        <div className="mt-3 flex items-center gap-3 rounded-lg bg-secondary px-3 py-2 text-sm" data-testid="setup-signed-out">
          <span className="min-w-0 flex-1">{t("sync.setup.signInFirst")}</span>
          {serves("send_sign_in_code", "verify_sign_in_code") && (
            <button type="button" className={BUTTON} data-testid="setup-sign-in" onClick={() => navigation.setSurface("signIn")}>
              {t("sync.banner.signIn")}
            </button>
          )}
        </div>
      )}
      {account.state === "failed" && account.text && (
        <p className="mt-3 text-sm text-danger" data-testid="setup-account-error">
          {account.text}
        </p>
      )}
      <label className="mt-4 block text-sm font-medium" htmlFor="sync-name">
        {t("sync.setup.name")}
      </label>
      <input id="sync-name" className={`${FIELD} mt-1`} value={name} maxLength={64} data-testid="setup-name" onChange={(e) => setName(e.target.value)} />
      <p className="mt-4 text-sm font-medium">{t("sync.setup.privacyTitle")}</p>
      <p className="text-sm text-muted">{t("sync.setup.privacyText")}</p>
      <div className="mt-5 flex justify-end">
        <button type="submit" className={PRIMARY} disabled={busy || !status.available} data-testid="setup-turn-on">
          {t("sync.setup.turnOn")}
        </button>
      </div>
    </form>
  );
}

const ACTION_KEYS: Record<BannerAction, string> = {
  retry: "sync.banner.retry",
  update: "sync.banner.updateAction",
  signIn: "sync.banner.signIn",
  join: "sync.banner.join",
  addAgain: "sync.banner.addAgain",
  startOver: "sync.banner.startOverAction",
  review: "sync.banner.review",
};

function BannerList({ banners, busy, act }: { banners: Banner[]; busy: boolean; act(action: BannerAction, banner: Banner): void }) {
  const { t } = useTranslation();
  if (banners.length === 0) return null;
  return (
    <ul className="mt-3 space-y-2">
      {banners.map((banner) => (
        <li
          key={banner.id}
          data-testid="sync-banner"
          data-banner={banner.id}
          className={`flex items-start gap-3 rounded-lg px-3 py-2 text-sm ${banner.tone === "problem" ? "bg-amber-soft text-on-amber-soft" : "bg-secondary"}`}
        >
          {banner.tone === "problem" && <AlertTriangle size={16} aria-hidden className="mt-0.5 shrink-0" />}
          <div className="min-w-0 flex-1 [overflow-wrap:anywhere]">
            <p className="font-medium" data-testid="banner-title">
              {t(banner.title.key, banner.title.values)}
            </p>
            {banner.body && <p data-testid="banner-body">{t(banner.body.key, banner.body.values)}</p>}
          </div>
          {banner.action && (
            <button type="button" className={`${BUTTON} shrink-0`} disabled={busy} data-testid="banner-action" data-action={banner.action} onClick={() => act(banner.action!, banner)}>
              {t(ACTION_KEYS[banner.action])}
            </button>
          )}
        </li>
      ))}
    </ul>
  );
}

function Overview(props: Parameters<typeof MainView>[0]) {
  const { status, busy, command, words } = props;
  const { t } = useTranslation();
  const banners = syncBanners(status, words.context);
  const me = status.device?.id;
  const main = mainDevice(status);
  const makeMain = () => {
    // Without the main computer, or before the library has a key generation, only starting over
    // can make this computer the main one.
    if ((main && !main.online) || status.epoch === null) return props.startOver(true);
    void command(
      () => api.requestMain(),
      (failure) => {
        if (toCommandError(failure).detail !== "hub_offline") return false;
        props.startOver(true);
        return true;
      },
    ).then((asked) => asked && props.awaitMain());
  };
  return (
    <div>
      <BannerList banners={banners} busy={busy} act={props.act} />
      <p className="mt-4 text-sm font-medium">{t("sync.computers", { count: Math.max(1, status.devices.filter((d) => d.status === "active").length) })}</p>
      <ul className="mt-1 divide-y divide-line rounded-lg border border-line" data-testid="sync-devices">
        {status.devices.map((device) => (
          <DeviceRow
            key={device.id}
            device={device}
            status={status}
            words={words}
            busy={busy}
            lit={props.highlight !== null && device.name === props.highlight}
            menu={
              <DeviceMenu
                device={device}
                mine={device.id === me}
                canMakeMain={device.id === me && !isMainComputer(status)}
                busy={busy}
                rename={(name) => command(() => api.renameDevice(device.id, name))}
                remove={() => props.remove(device)}
                makeMain={makeMain}
              />
            }
          />
        ))}
      </ul>
      <div className="mt-5 flex flex-wrap justify-end gap-2">
        {serves("disable_sync") && (
          <button type="button" className={BUTTON} disabled={busy} data-testid="sync-turn-off" onClick={() => void command(() => api.disableSync())}>
            {t("sync.turnOff")}
          </button>
        )}
        <button type="button" className={BUTTON} data-testid="sync-details" onClick={props.openDetails}>
          {t("sync.details")}
        </button>
        {serves("sync_now") && (
          <button type="button" className={PRIMARY} disabled={busy} data-testid="sync-now" onClick={() => void command(() => api.syncNow())}>
            {t("sync.syncNow")}
          </button>
        )}
      </div>
    </div>
  );
}

export function DeviceRow({ device, status, words, busy, lit = false, menu }: { device: SyncDevice; status: SyncStatus; words: SyncWords; busy: boolean; lit?: boolean; menu?: ReactNode }) {
  const { t } = useTranslation();
  const main = mainDevice(status)?.id === device.id;
  const mine = device.id === status.device?.id;
  const state = mine ? t("sync.thisComputer") : device.online ? t("sync.online") : t("sync.offlineSince", { time: words.relative(device.last_seen) });
  const synced = device.last_sync_at ? t("sync.lastSync", { time: words.relative(device.last_sync_at) }) : t("sync.neverSynced");
  return (
    <li className={`flex items-center gap-3 px-3 py-2 ${lit ? "bg-accent-soft" : ""}`} data-testid="sync-device" data-device={device.id}>
      <Laptop size={18} aria-hidden className="shrink-0 text-icon" />
      <div className="min-w-0 flex-1">
        <div className="flex min-w-0 items-center gap-2">
          <Name text={device.name} className="text-sm font-medium" />
          {main && (
            <span className="flex shrink-0 items-center gap-1 rounded-full bg-secondary px-2 text-xs" data-testid="main-mark">
              <Crown size={12} aria-hidden />
              {t("sync.main")}
            </span>
          )}
        </div>
        <p className="truncate text-xs text-muted">
          {device.status === "pending" ? t("sync.pendingDevice") : `${state} · ${synced}`}
        </p>
      </div>
      {menu}
    </li>
  );
}

function DeviceMenu(props: { device: SyncDevice; mine: boolean; canMakeMain: boolean; busy: boolean; rename(name: string): Promise<boolean>; remove(): void; makeMain(): void }) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const [renaming, setRenaming] = useState<string | null>(null);
  const canRename = serves("rename_device");
  const canRemove = !props.mine && serves("remove_device");
  const canMain = props.canMakeMain && serves("request_main");
  if (!canRename && !canRemove && !canMain) return null;
  if (renaming !== null)
    return (
      <form
        className="flex shrink-0 gap-1"
        onSubmit={(e) => {
          e.preventDefault();
          const name = renaming.trim();
          if (name === "") return;
          void props.rename(name).then((done) => done && setRenaming(null));
        }}
      >
        <input
          autoFocus
          className="w-40 rounded-md border border-line bg-card px-2 py-1 text-sm"
          value={renaming}
          maxLength={64}
          aria-label={t("sync.rename")}
          data-testid="rename-field"
          onChange={(e) => setRenaming(e.target.value)}
          onKeyDown={(e) => {
            if (e.key !== "Escape") return;
            e.stopPropagation();
            setRenaming(null);
          }}
        />
        <button type="submit" className={BUTTON} disabled={props.busy || renaming.trim() === ""} data-testid="rename-save">
          {t("sync.renameSave")}
        </button>
      </form>
    );
  return (
    <div className="relative shrink-0">
      <button type="button" className="rounded-md p-1 hover:bg-secondary" aria-label={t("sync.deviceMenu", { name: props.device.name })} aria-expanded={open} data-testid="device-menu" onClick={() => setOpen(!open)}>
        <MoreHorizontal size={16} aria-hidden />
      </button>
      {open && (
        <div role="menu" className="absolute right-0 z-10 mt-1 w-max min-w-40 rounded-lg bg-raised py-1 shadow-menu" onKeyDown={(e) => e.key === "Escape" && (e.stopPropagation(), setOpen(false))}>
          {canRename && (
            <MenuItem testId="device-rename" onClick={() => (setOpen(false), setRenaming(props.device.name))}>
              {t("sync.rename")}
            </MenuItem>
          )}
          {canMain && (
            <MenuItem testId="device-make-main" onClick={() => (setOpen(false), props.makeMain())}>
              {t("sync.makeMain")}
            </MenuItem>
          )}
          {canRemove && (
            <MenuItem testId="device-remove" onClick={() => (setOpen(false), props.remove())}>
              {t("sync.remove")}
            </MenuItem>
          )}
        </div>
      )}
    </div>
  );
}

function MenuItem({ children, onClick, testId }: { children: ReactNode; onClick(): void; testId: string }) {
  return (
    <button type="button" role="menuitem" className="block w-full px-3 py-1.5 text-left text-sm hover:bg-hover" data-testid={testId} onClick={onClick}>
      {children}
    </button>
  );
}

registerSurface("sync", SyncDialog);
