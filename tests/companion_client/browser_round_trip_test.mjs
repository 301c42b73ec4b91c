// The native-messaging host as a real browser reaches it: headless Chromium with the unpacked
// test extension (tests/fixtures/browser-extension, whose key fixes its identifier), the host's
// manifest as `tessalytack --register-host` writes it for that identifier, and the windowless
// desktop program over a temporary library behind the host. Loopback only.
// Environment from CTest: TT_DESKTOP (tessalytack), TT_LIBRARY_DESKTOP, TT_UI (the folder whose
// node_modules hold playwright-core), TT_FIXTURES.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startDesktop } from './library_desktop.mjs';

const { chromium } = createRequire(path.join(process.env.TT_UI, 'package.json'))('playwright-core');
const extension = path.join(process.env.TT_FIXTURES, 'browser-extension');

// A Chromium extension's identifier: the first 16 bytes of the SHA-256 of its public key, each
// hexadecimal digit written as a letter from a to p.
function extensionId(key) {
  const digest = createHash('sha256').update(Buffer.from(key, 'base64')).digest('hex').slice(0, 32);
  return [...digest].map((digit) => String.fromCharCode(97 + parseInt(digit, 16))).join('');
}

test('the extension says hello and captures a link through the host the registration names', async (t) => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'tt-browser-'));
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  const id = extensionId(JSON.parse(fs.readFileSync(path.join(extension, 'manifest.json'), 'utf8')).key);
  const env = {
    PATH: process.env.PATH ?? '/usr/bin:/bin',
    HOME: path.join(root, 'home'),
    XDG_CONFIG_HOME: path.join(root, 'config'),
    XDG_DATA_HOME: path.join(root, 'data'),
    XDG_RUNTIME_DIR: path.join(root, 'runtime'),
    TESSALYTACK_DATA_DIR: path.join(root, 'library'),
    TESSALYTACK_PIPE: 'test',
    TESSALYTACK_REGISTER_HOST: '1',
    TESSALYTACK_CHROMIUM_EXTENSIONS: `${id},${id}`,
  };
  fs.mkdirSync(env.XDG_RUNTIME_DIR, { mode: 0o700 });

  const registered = spawnSync(process.env.TT_DESKTOP, ['--register-host'], { env, encoding: 'utf8' });
  assert.equal(registered.status, 0, registered.stderr);
  const manifest = JSON.parse(
    fs.readFileSync(path.join(env.XDG_CONFIG_HOME, 'chromium/NativeMessagingHosts/app.tessaly.tack.json'), 'utf8'),
  );
  assert.deepEqual(manifest.allowed_origins, [`chrome-extension://${id}/`, `chrome-extension://${id}/`]);

  const desktop = await startDesktop(t, env);
  const context = await chromium.launchPersistentContext(path.join(env.XDG_CONFIG_HOME, 'chromium'), {
    executablePath: '/usr/bin/chromium',
    headless: true,
    ignoreDefaultArgs: ['--disable-extensions', '--disable-component-extensions-with-background-pages'],
    args: [
      '--headless=new',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
      `--disable-extensions-except=${extension}`,
      `--load-extension=${extension}`,
    ],
    env,
  });
  t.after(() => context.close());
  const worker = context.serviceWorkers()[0] ?? (await context.waitForEvent('serviceworker', { timeout: 30000 }));
  assert.equal(worker.url(), `chrome-extension://${id}/worker.js`);
  const send = (message) =>
    worker.evaluate((message) => chrome.runtime.sendNativeMessage('app.tessaly.tack', message), message);

  assert.deepEqual(await send({ type: 'hello', protocol: 2, browser: 'chrome' }), {
    name: 'Tessaly Tack',
    ok: true,
    protocol: 2,
    version: '0.1.0',
  });
  await desktop.events();
  const captured = await send({ type: 'capture', protocol: 2, request_id: 'browser-1', url: 'https://example.org/from-chromium' });
  assert.equal(captured.ok, true, JSON.stringify(captured));
  assert.ok((await desktop.events()).includes('bookmark-changed'));
  const again = await send({ type: 'lookup', protocol: 2, url: 'https://example.org/from-chromium' });
  assert.equal(again.ok, true, JSON.stringify(again));
  assert.equal(again.saved, true, JSON.stringify(again));
});
