// The relay stand-in and three sync-peer processes on real libraries, over wss on loopback: B and
// C pair with A by the codes they print, everyone edits the same bookmarks, the stand-in cuts the
// links in the ways a real relay and network do, and the libraries and their version vectors
// must end up equal with every peer online again. Then A removes C, and no frame the stand-in
// routes from then on opens with a key C held. TT_RELAY and TT_PEER name the two programs; TT_E2E_LOG=1 prints every line
// the programs write.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const folder = mkdtempSync(join(tmpdir(), 'sync-e2e-'));
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

// A child speaking JSON lines; every line it printed is kept, and waiters see new ones.
function lines(child) {
  const seen = [];
  const waiters = new Set();
  createInterface({ input: child.stdout }).on('line', (text) => {
    let line;
    try {
      line = JSON.parse(text);
    } catch {
      return;
    }
    seen.push(line);
    if (process.env.TT_E2E_LOG) console.log(`${child.pid}: ${text.slice(0, 160)}`);
    for (const waiter of waiters) waiter();
  });
  // Resolves with the first line from `from` on that passes `wanted`.
  const next = (wanted, from = 0, ms = 30_000) =>
    new Promise((resolve, reject) => {
      const look = () => {
        const found = seen.slice(from).find(wanted);
        if (found) {
          waiters.delete(look);
          clearTimeout(timer);
          resolve(found);
        }
      };
      const timer = setTimeout(() => {
        waiters.delete(look);
        reject(new Error(`no such line within ${ms} ms`));
      }, ms);
      waiters.add(look);
      look();
    });
  return { seen, next };
}

// The registry and the certificates stay in the folder, so that a restart carries on.
function startRelay(more = []) {
  const child = spawn(
    process.env.TT_RELAY,
    ['--authority-file', join(folder, 'authority.pem'), '--registry', join(folder, 'registry.json'),
      '--certificates', folder, ...more],
    { stdio: ['pipe', 'pipe', 'inherit'] },
  );
  return { child, ...lines(child) };
}

function startPeer(n, relay) {
  const child = spawn(
    process.env.TT_PEER,
    ['--folder', join(folder, `peer${n}`), '--device', String(n), '--relay', relay, '--account', 'account-1',
      '--authority', join(folder, 'authority.pem'), '--ping-ms', '1000'],
    { stdio: ['pipe', 'pipe', 'inherit'] },
  );
  const peer = { n, child, ...lines(child) };
  peer.send = (line) => child.stdin.write(`${JSON.stringify(line)}\n`);
  peer.id = `d0000000-0000-4000-8000-${String(n).padStart(12, '0')}`;
  // Whether the latest phase line says online.
  peer.online = () => {
    const phases = peer.seen.filter((line) => line.event === 'phase');
    return phases.length > 0 && phases[phases.length - 1].kind === 'online';
  };
  return peer;
}

async function admin(base, path, body) {
  const answer = await fetch(`${base}${path}`, { method: 'POST', body: JSON.stringify(body) });
  assert.equal(answer.status, 200, `${path}: ${await answer.text()}`);
}

// Sends a request line and resolves with the first answer that holds `key`.
function ask(peer, line, key) {
  const from = peer.seen.length;
  peer.send(line);
  return peer.next((answer) => key in answer, from);
}

// Each library's digest and version vector, as one text to compare.
async function states(peers) {
  const answers = await Promise.all(peers.map((peer) => ask(peer, { dump: true }, 'dump')));
  return answers.map((answer) => JSON.stringify([answer.dump, answer.vector]));
}

// Until every peer is online and the libraries and their vectors agree.
async function converged(peers, ms = 30_000) {
  const until = Date.now() + ms;
  while (Date.now() < until) {
    if (peers.every((peer) => peer.online())) {
      const all = await states(peers);
      if (all.every((state) => state === all[0])) return true;
    }
    await sleep(500);
  }
  const phases = peers.map((peer) => peer.seen.filter((line) => line.event === 'phase').at(-1)?.kind);
  console.log(`not converged: phases ${phases.join(', ')}; states ${(await states(peers)).join(', ')}`);
  // The records that differ, peer by peer.
  const whole = await Promise.all(peers.map((peer) => ask(peer, { dump: 'whole' }, 'dump')));
  const uids = new Set(whole.flatMap((answer) => Object.keys(answer.each)));
  for (const uid of uids) {
    const records = whole.map((answer) => answer.each[uid]);
    if (records.some((record) => record !== records[0]))
      console.log(`differs: ${uid}\n${records.map((record, i) => `  ${peers[i].n}: ${record}`).join('\n')}`);
  }
  return false;
}

async function tapped(relay, from) {
  const answer = await fetch(`${relay.admin}${from === undefined ? '/tap' : `/tap?from=${from}`}`);
  assert.equal(answer.status, 200);
  return answer.json();
}

async function pair(hub, joining) {
  const hubFrom = hub.seen.length;
  const from = joining.seen.length;
  await joining.next((line) => line.event === 'phase' && line.kind === 'pending');
  joining.send({ request: 'pair_now' });
  const onHub = await hub.next((line) => line.event === 'pairing' && line.kind === 'code_ready', hubFrom);
  const onJoining = await joining.next((line) => line.event === 'pairing' && line.kind === 'code_ready', from);
  assert.equal(onHub.code, onJoining.code, 'both sides show the same code');
  assert.match(onHub.code, /^\d{6}$/);
  hub.send({ request: 'approve', device: onHub.peer });
  await joining.next((line) => line.event === 'pairing' && line.kind === 'paired', from);
}

test('three peers stay in step through the cuts of a relay', { timeout: 600_000 }, async () => {
  let relay = startRelay();
  let started = await relay.next((line) => 'relay' in line);
  // A signs in first, so that it is the account's first device and its hub.
  const a = startPeer(1, started.relay);
  await a.next((line) => line.event === 'phase' && line.kind === 'online');
  const [b, c] = [2, 3].map((n) => startPeer(n, started.relay));
  try {
    await pair(a, b);
    await pair(a, c);
    for (const peer of [a, b, c]) peer.send({ edit: 1000, label: `p${peer.n}` });
    assert.ok(await converged([a, b, c], 60_000), 'the first edits converge');

    // Close codes after which a client comes back.
    for (const code of [4005, 4006, 4007, 1000]) {
      const from = b.seen.length;
      await admin(started.admin, '/close', { device: b.id, code, reason: 'cut' });
      const closed = await b.next((line) => line.event === 'closed' && line.code === code, from);
      // Online again after that close, not a line printed while the close was on its way.
      await b.next((line) => line.event === 'phase' && line.kind === 'online', b.seen.indexOf(closed) + 1);
    }
    // A black hole of 10 s: the liveness check gives up on it and reconnects.
    a.send({ edit: 50, label: 'hole' });
    await admin(started.admin, '/black_hole', { device: c.id, on: true });
    await sleep(10_000);
    await admin(started.admin, '/black_hole', { device: c.id, on: false });
    // An old frame again, to a peer that is there: the replay guard drops it.
    await admin(started.admin, '/replay', { n: 0 });
    // A restart on the same port that keeps its registry: everyone signs in again as before.
    relay.child.stdin.end();
    await new Promise((done) => relay.child.on('exit', done));
    const from = [a, b, c].map((peer) => peer.seen.length);
    relay = startRelay(['--port', new URL(started.relay).port]);
    started = await relay.next((line) => 'relay' in line);
    await Promise.all(
      [a, b, c].map((peer, i) => peer.next((line) => line.event === 'phase' && line.kind === 'online', from[i])),
    );
    // A peer that stops for 70 s.
    b.child.kill('SIGSTOP');
    c.send({ edit: 50, label: 'asleep' });
    await sleep(70_000);
    b.child.kill('SIGCONT');
    assert.ok(await converged([a, b, c]), 'everyone is online with equal libraries within 30 s of the last cut');

    // A removes C. What C held before is what it could try on the frames routed from then on,
    // with the relay's help.
    const { keys } = await ask(c, { keys: true }, 'keys');
    assert.ok(keys.length > 0, 'C holds the library key');
    const tapFrom = (await tapped(started)).length;
    // The check can see a frame open: the same keys open what went by before.
    const lately = (await tapped(started, Math.max(0, tapFrom - 50))).filter((frame) => frame.n < tapFrom);
    const before = await ask(c, { try_open: lately, keys }, 'opened');
    assert.ok(before.opened > 0, "C's keys open the frames routed before its removal");
    const cFrom = c.seen.length;
    a.send({ request: 'remove', device: c.id });
    await c.next((line) => line.event === 'stopped' && line.reason === 'revoked', cFrom);
    // B seals under the old key until the relay's account message tells it of the new epoch and
    // it has fetched that key; edits made before then would go out under a key C holds.
    const newest = Math.max(...keys.map((key) => key.epoch));
    for (const until = Date.now() + 30_000; ; await sleep(200)) {
      const held = (await ask(b, { keys: true }, 'keys')).keys;
      if (held.some((key) => key.epoch > newest)) break;
      assert.ok(Date.now() < until, 'B holds the key made at the removal within 30 s');
    }
    // Frames sealed before the removal may still be on their way when it is asked for; A's all went
    // before its rekey answer to B, and B's before its rekey offer. From here on none may open.
    const keyedFrom = (await tapped(started)).length;
    for (const peer of [a, b]) peer.send({ edit: 20, label: `after${peer.n}` });
    assert.ok(await converged([a, b]), 'A and B go on syncing without C');
    const after = await tapped(started, keyedFrom);
    const opened = await ask(c, { try_open: after, keys }, 'opened');
    assert.ok(opened.sealed > 0, 'sealed frames went by after the removal');
    // The frames that open, one by one, with where they went.
    if (opened.opened > 0)
      for (const frame of after)
        if ((await ask(c, { try_open: [frame], keys }, 'opened')).opened > 0)
          console.log(`opens with C's keys: frame ${frame.n} (from ${keyedFrom}) ${frame.from} -> ${frame.to}, ${frame.size} bytes`);
    assert.equal(opened.opened, 0, "no frame after the removal opens with C's keys");
  } finally {
    for (const peer of [a, b, c]) peer.child.stdin.end();
    await Promise.all([a, b, c].map((peer) => new Promise((done) => peer.child.on('exit', done))));
    relay.child.stdin.end();
    rmSync(folder, { recursive: true, force: true });
  }
});
