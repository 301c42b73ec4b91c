// Checks the sync wire's sealing, key derivation and signatures against an implementation of our
// own written with node:crypto alone: it opens a body the C++ side sealed, seals one the C++ side
// opens, recomputes the pair commitment, both transcripts, both exchange keys (by opening the
// library keys they sealed), the pairing code, verifies a relay-hello and a pair-accept signature and
// reads the device key document.
// Usage: node crosscheck.mjs PATH-TO-crosscheck_helper
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import assert from 'node:assert/strict';

const helper = process.argv[2];
const run = (...args) => JSON.parse(execFileSync(helper, args, { encoding: 'utf8' }));
const hex = (text) => Buffer.from(text, 'hex');
const fill = (n, value) => Buffer.alloc(n, value);
const be32 = (n) => { const b = Buffer.alloc(4); b.writeUInt32BE(n); return b; };
const sha256 = (...parts) => crypto.createHash('sha256').update(Buffer.concat(parts)).digest();
const hkdf = (salt, key, info, length) => Buffer.from(crypto.hkdfSync('sha256', key, salt, info, length));
const label = (text) => Buffer.from(text, 'ascii');

const FRAME = label('tessalytack-frame-1');
const PAIR_KEY = label('tessalytack-pairkey');
const REKEY_KEY = label('tessalytack-rekeykey');
const PAIR_CODE = label('tessalytack-paircode');
const LIBRARY_KEY = label('tessalytack-library-key-1');
const PAIR_COMMIT = label('tessalytack-pair-commit-1');
const PAIR_TRANSCRIPT = label('tessalytack-pairtx');
const REKEY_TRANSCRIPT = label('tessalytack-rekeytx');
const PAIR_ACCEPT = label('tessalytack-pair-accept-1');
const RELAY_HELLO = label('tessalytack-hello-1');

const libraryKey = fill(32, 0x4c);
const sender = fill(16, 0x5e);
const recipient = fill(16, 0x7e);

function frameKey(epoch, stream) {
  return hkdf(stream, libraryKey, Buffer.concat([FRAME, be32(epoch), sender]), 32);
}

function openBody(body, target) {
  const header = body.subarray(0, 30);
  const key = frameKey(header.readUInt32BE(2), header.subarray(6, 22));
  const nonce = Buffer.concat([fill(4, 0), header.subarray(22, 30)]);
  const decipher = crypto.createDecipheriv('chacha20-poly1305', key, nonce, { authTagLength: 16 });
  decipher.setAAD(Buffer.concat([header, sender, target]));
  decipher.setAuthTag(body.subarray(body.length - 16));
  return Buffer.concat([decipher.update(body.subarray(30, body.length - 16)), decipher.final()]);
}

function sealBody(epoch, stream, sequence, target, plaintext) {
  const header = Buffer.alloc(30);
  header[0] = 1;
  header[1] = 1;
  header.writeUInt32BE(epoch, 2);
  stream.copy(header, 6);
  header.writeBigUInt64BE(sequence, 22);
  const nonce = Buffer.concat([fill(4, 0), header.subarray(22, 30)]);
  const cipher = crypto.createCipheriv('chacha20-poly1305', frameKey(epoch, stream), nonce, { authTagLength: 16 });
  cipher.setAAD(Buffer.concat([header, sender, target]));
  const text = Buffer.concat([cipher.update(plaintext), cipher.final()]);
  return Buffer.concat([header, text, cipher.getAuthTag()]);
}

function openLibraryKey(exchangeKey, epoch, device, sealed) {
  const decipher = crypto.createDecipheriv('chacha20-poly1305', exchangeKey, fill(12, 0), { authTagLength: 16 });
  decipher.setAAD(Buffer.concat([LIBRARY_KEY, be32(epoch), device]));
  decipher.setAuthTag(sealed.subarray(32));
  return Buffer.concat([decipher.update(sealed.subarray(0, 32)), decipher.final()]);
}

const x25519Private = (secret) => crypto.createPrivateKey({
  key: Buffer.concat([hex('302e020100300506032b656e04220420'), secret]), format: 'der', type: 'pkcs8' });
const x25519Public = (raw) => crypto.createPublicKey({
  key: Buffer.concat([hex('302a300506032b656e032100'), raw]), format: 'der', type: 'spki' });
const rawPublic = (key) => crypto.createPublicKey(key).export({ format: 'der', type: 'spki' }).subarray(12);
const ed25519Public = (raw) => crypto.createPublicKey({
  key: Buffer.concat([hex('302a300506032b6570032100'), raw]), format: 'der', type: 'spki' });

const v = run('vectors');

// A body the C++ side sealed for the recipient.
assert.equal(openBody(hex(v.sealed_body), recipient).toString('hex'), v.plaintext);
assert.throws(() => openBody(hex(v.sealed_body), fill(16, 0xff)));

// A body sealed here, for everyone: the C++ side opens it at the recipient on its second try.
const ours = Buffer.from('{"t":"ack","vector":{}}');
const sealedHere = sealBody(5, fill(16, 0x99), 7n, fill(16, 0xff), ours);
const opened = run('open', sealedHere.toString('hex'));
assert.deepEqual(hex(opened.plaintext), ours);
assert.equal(opened.sequence, '7');
assert.equal(opened.epoch, '5');

// The handshake: parties, commitment, transcripts, the agreement and both exchange keys.
const pendingEph = x25519Private(hex(v.pending_eph_secret));
const hubEph = x25519Private(hex(v.hub_eph_secret));
const pending = { device: fill(16, 0x0a), signing: hex(v.pending_signing), ephemeral: rawPublic(pendingEph) };
const hub = { device: fill(16, 0x0b), signing: hex(v.hub_signing), ephemeral: rawPublic(hubEph) };
const commitment = sha256(PAIR_COMMIT, pending.device, hub.device, pending.signing, pending.ephemeral);
assert.equal(commitment.toString('hex'), v.commitment);
const parties = [pending.device, pending.signing, pending.ephemeral, hub.device, hub.signing, hub.ephemeral];
const pairTranscript = sha256(PAIR_TRANSCRIPT, ...parties, commitment);
const rekeyTranscript = sha256(REKEY_TRANSCRIPT, ...parties);
assert.equal(pairTranscript.toString('hex'), v.pair_transcript);
assert.equal(rekeyTranscript.toString('hex'), v.rekey_transcript);

const shared = crypto.diffieHellman({ privateKey: hubEph, publicKey: x25519Public(pending.ephemeral) });
const pairKey = hkdf(pairTranscript, shared, PAIR_KEY, 32);
const rekeyKey = hkdf(rekeyTranscript, shared, REKEY_KEY, 32);
assert.equal(openLibraryKey(pairKey, 9, pending.device, hex(v.pair_sealed)).toString('hex'), v.handed_over);
assert.equal(openLibraryKey(rekeyKey, 10, pending.device, hex(v.rekey_sealed)).toString('hex'), v.handed_over);
assert.throws(() => openLibraryKey(pairKey, 10, pending.device, hex(v.pair_sealed)));

const code = hkdf(pairTranscript, shared, PAIR_CODE, 4).readUInt32BE(0) % 1000000;
assert.equal(String(code).padStart(6, '0'), v.pairing_code);

// Signatures: the relay hello and the pair accept, checked with the signers' public keys.
const hello = Buffer.concat([RELAY_HELLO, Buffer.from('account-1'), Buffer.from([0]), fill(32, 0x0c), pending.device]);
assert.ok(crypto.verify(null, hello, ed25519Public(pending.signing), hex(v.hello_signature)));
const accept = Buffer.concat([PAIR_ACCEPT, pending.device, pending.signing, commitment, hub.device, hub.signing,
  hub.ephemeral]);
assert.equal(accept.length, 185);
assert.ok(crypto.verify(null, accept, ed25519Public(hub.signing), hex(v.accept_signature)));

// Our key document: version 2 with the seed and the public key. OpenSSL 3.0 reads only version 1,
// so the seed is taken out into a version 1 document here, whose public key must be the one ours
// carries.
const doc = hex(v.device_key_document);
assert.equal(doc.subarray(0, 16).toString('hex'), '3051020101300506032b657004220420');
assert.equal(doc.subarray(48, 51).toString('hex'), '812100');
const versionOne = Buffer.concat([hex('302e020100300506032b657004220420'), doc.subarray(16, 48)]);
const deviceKey = crypto.createPrivateKey({ key: versionOne, format: 'der', type: 'pkcs8' });
assert.deepEqual(rawPublic(deviceKey), doc.subarray(51));
assert.deepEqual(doc.subarray(51), pending.signing);

console.log('crosscheck: sealing, key derivation and signatures agree');
