// The windowless desktop program (library_desktop.cpp) started by a node test with the given
// environment, waited for until it serves, and ended with the test; its control lines set the
// access level and tell the events it sent.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';

export async function startDesktop(t, env) {
  const child = spawn(process.env.TT_LIBRARY_DESKTOP, [], { env, stdio: ['pipe', 'pipe', 'inherit'] });
  child.stdout.setEncoding('utf8');
  const replies = [];
  const waiting = [];
  child.stdout.on('data', (text) => {
    for (const line of text.split('\n').filter(Boolean)) replies.push(line);
    while (waiting.length > 0 && replies.length > 0) waiting.shift()(replies.shift());
  });
  const reply = () => (replies.length > 0 ? Promise.resolve(replies.shift()) : new Promise((r) => waiting.push(r)));
  assert.equal(await reply(), 'ready');
  const exited = once(child, 'exit');
  t.after(async () => {
    child.kill();
    await exited;
  });
  return {
    async setAccess(level) {
      child.stdin.write(`access ${level}\n`);
      assert.equal(await reply(), 'done');
    },
    // The names of the events sent since the last call.
    async events() {
      child.stdin.write('events\n');
      return (await reply()).slice('events '.length).split(',').filter(Boolean);
    },
  };
}
