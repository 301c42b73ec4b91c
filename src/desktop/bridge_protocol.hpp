// The whole surface of the page bridge, both halves of its scripts included (see docs/bridge.md).
//
// The page (main script world) sees one frozen object, window.__TESSALY_BRIDGE__:
//   invoke(command, args) -> Promise   a program command; resolves with its JSON result, rejects
//                                      with the error record {code, message, detail?} or a text
//   shell(operation, args) -> Promise  a granted shell operation ("window.minimize", …)
//   listen(event, handler) -> unlisten a program event; the handler gets the payload only
//
// Only a relay script in a private script world, injected into the top frame of the interface
// origin alone, can post to the program's message handler; the page reaches the relay through
// same-window postMessage, which the relay accepts only from its own window and origin. Frames
// and other origins therefore never reach the program.
//
// page -> relay   {"tessaly":"call","id":N,"kind":"invoke","command":C,"args":A}
//                 {"tessaly":"call","id":N,"kind":"shell","operation":O,"args":A}
// relay -> program  {"kind":…,"command"|"operation":…,"args":…}; the reply is the envelope
//                 {"ok":true,"value":V} or {"ok":false,"error":E}
// relay -> page   {"tessaly":"answer","id":N,"envelope":"<envelope text>"}
// program -> page {"tessaly":"event","event":NAME,"payload":P}, through the relay
// All messages between page and relay are JSON texts, so nothing but strings crosses the worlds.
#pragma once

#include <string_view>

namespace tessalytack::desktop {

inline constexpr const char* kBridgeWorld = "tessalytack-bridge";
inline constexpr const char* kBridgeHandler = "tessalyBridge";

// Main world, top frame, before the page's scripts.
inline constexpr std::string_view kPageBridgeScript = R"js((() => {
  if (window.top !== window || location.protocol !== 'tack:' || location.host !== 'localhost') return;
  const parse = JSON.parse, stringify = JSON.stringify, origin = location.origin;
  const post = window.postMessage.bind(window);
  const pending = new Map(), listeners = new Map();
  let nextId = 1;
  window.addEventListener('message', (event) => {
    if (event.source !== window || event.origin !== origin || typeof event.data !== 'string') return;
    let message;
    try { message = parse(event.data); } catch { return; }
    if (!message || typeof message !== 'object') return;
    if (message.tessaly === 'answer') {
      const waiting = pending.get(message.id);
      if (!waiting) return;
      pending.delete(message.id);
      let envelope;
      try { envelope = parse(message.envelope); } catch { waiting.reject('the program sent an unreadable answer'); return; }
      if (envelope && envelope.ok === true) waiting.resolve(envelope.value);
      else waiting.reject(envelope ? envelope.error : 'the program sent an unreadable answer');
    } else if (message.tessaly === 'event') {
      const handlers = listeners.get(message.event);
      if (!handlers) return;
      for (const handler of [...handlers]) {
        if (!handlers.has(handler)) continue;
        try { handler(message.payload); } catch (error) { console.error(error); }
      }
    }
  });
  const call = (body) => new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject });
    try { post(stringify({ tessaly: 'call', id, ...body }), '/'); }
    catch (error) { pending.delete(id); reject(String(error && error.message || error)); }
  });
  const bridge = Object.freeze({
    invoke: (command, args) => call({ kind: 'invoke', command: String(command), args: args === undefined ? {} : args }),
    shell: (operation, args) => call({ kind: 'shell', operation: String(operation), args: args === undefined ? {} : args }),
    listen: (event, handler) => {
      const name = String(event);
      if (!listeners.has(name)) listeners.set(name, new Set());
      const handlers = listeners.get(name);
      const own = (payload) => handler(payload);
      handlers.add(own);
      return () => { handlers.delete(own); };
    },
  });
  Object.defineProperty(window, '__TESSALY_BRIDGE__', { value: bridge, configurable: false });
})();)js";

// The bridge world, top frame, before the page's scripts.
inline constexpr std::string_view kRelayScript = R"js((() => {
  if (window.top !== window || location.protocol !== 'tack:' || location.host !== 'localhost') return;
  const handler = window.webkit.messageHandlers.tessalyBridge;
  const origin = location.origin;
  const post = window.postMessage.bind(window);
  window.addEventListener('message', (event) => {
    if (event.source !== window || event.origin !== origin || typeof event.data !== 'string') return;
    const answer = (id, envelope) => post(JSON.stringify({ tessaly: 'answer', id, envelope }), '/');
    const fail = (id, error) => answer(id, JSON.stringify({ ok: false, error: String(error && error.message || error) }));
    let message;
    try { message = JSON.parse(event.data); } catch (error) {
      // A call too deep to read still gets its answer: the page writes the id first.
      const head = /^\{"tessaly":"call","id":(\d+)[,}]/.exec(event.data);
      if (head) fail(Number(head[1]), error);
      return;
    }
    if (!message || message.tessaly !== 'call' || typeof message.id !== 'number') return;
    const id = message.id;
    let request;
    try {
      request = JSON.stringify({ kind: message.kind, command: message.command, operation: message.operation, args: message.args });
    } catch (error) { fail(id, error); return; }
    handler.postMessage(request).then((envelope) => answer(id, String(envelope)), (error) => fail(id, error));
  });
  globalThis.__tessalyDeliverEvent = (text) => post(text, '/');
})();)js";

} // namespace tessalytack::desktop
