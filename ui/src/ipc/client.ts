// Chooses, once at start, what the screens talk to: the program, or the browser demo store.
import { createDemo } from "../demo/store";
import { buildApi, buildDesktopApi, type Api, type DesktopApi, type Transport } from "./api";
import { callCommand, callShell, findBridge, listenEvent } from "./bridge";
import { facts } from "./facts";

const bridge = findBridge();

export const bridgeTransport: Transport = {
  call: (command, args) => callCommand(command, args, bridge),
  listen: (event, handler) => listenEvent(event, handler, bridge),
  version: async () => String(await callShell("app.version", {}, bridge)),
};

const demo = facts.insideProgram ? undefined : createDemo();

export const api: Api = demo ? demo.api : buildApi(bridgeTransport);

export const desktopApi: DesktopApi | undefined = !facts.desktop
  ? undefined
  : demo
    ? demo.desktopApi
    : buildDesktopApi(bridgeTransport);

export function requireDesktopApi(): DesktopApi {
  if (!desktopApi) throw new Error("A desktop-only call in a build without the desktop's commands");
  return desktopApi;
}

/** The demo store itself, for the screens that offer a way to reset it; absent inside the program. */
export const demoStore = demo;
