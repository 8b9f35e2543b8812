// The capture session's lifecycle on the simulated helper's built-in
// machine (a microphone and the meeting application, until stopped).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';
import { capture, CaptureError } from '../src/index.js';
import { simHelper } from '../src/testing.js';

const builtIn = (clock = 'virtual') => simHelper({ clock });

test('break detaches a consumer without closing a pipe; stop() then ends in order', async () => {
  const session = capture({ helper: builtIn() });
  let seen = 0;
  for await (const frame of session.frames()) {
    assert.ok(frame.samples instanceof Float32Array);
    if (++seen === 50) break;
  }
  assert.equal((await session.ready).ev, 'ready');
  assert.equal(session.state, 'ready');
  const [first, second] = [session.stop(), session.stop()];
  assert.equal(first, second);
  const result = await first;
  assert.equal(session.state, 'exited');
  assert.deepEqual([result.cause, result.exitCode, result.signal, result.stopped],
    ['stopped', 0, null, true]);
  assert.ok(result.lastPtsNs.mic > 0 && result.lastPtsNs.system > 0);
});

test('a consumer that never reads, with drop-oldest, hears of every loss; the helper never stalls',
  async () => {
    // Real time: a helper whose pipe were not drained would stall for more
    // than its 5 s watchdogs here and say so on standard error.
    const session = capture({ helper: builtIn('real'), overflow: 'drop-oldest', maxQueueMs: 500 });
    const idle = session.frames(); // never read
    const overflows = [];
    let heartbeats = 0;
    for await (const event of session.events()) {
      if (event.ev === 'overflow') overflows.push(event);
      if (event.ev === 'heartbeat' && ++heartbeats === 7) break;
    }
    const result = await session.stop();
    assert.equal(result.cause, 'stopped');
    assert.ok(overflows.length >= 2, `${overflows.length} overflow events`);
    for (const o of overflows) {
      assert.ok(o.frames > 0 && o.firstPtsNs <= o.lastPtsNs, JSON.stringify(o));
    }
    for (const track of ['mic', 'system']) {
      const ofTrack = overflows.filter((o) => o.track === track);
      assert.ok(ofTrack.length > 0, track);
      ofTrack.slice(1).forEach((o, i) => assert.ok(o.firstPtsNs > ofTrack[i].lastPtsNs, 'in order'));
    }
    assert.deepEqual(result.diagnostics.filter((line) => /watchdog|stalled/.test(line)), []);
    await idle.return();
  });

test('with the error policy a consumer that falls behind ends with an OverflowError', async () => {
  const session = capture({ helper: builtIn(), maxQueueMs: 200 });
  const frames = session.frames();
  let heartbeats = 0; // seconds of the run go by while this consumer does not read
  for await (const event of session.events()) if (event.ev === 'heartbeat' && ++heartbeats === 5) break;
  await assert.rejects(async () => { for await (const _ of frames); }, {
    name: 'OverflowError', code: 'ERR_CONSUMER_OVERFLOW',
  });
  assert.equal((await session.stop()).cause, 'stopped');
});

test('abort stops the capture; before "ready" it rejects ready', async () => {
  const running = new AbortController();
  const session = capture({ helper: builtIn(), signal: running.signal });
  await session.ready;
  running.abort();
  assert.equal((await session.exited).cause, 'stopped');

  const early = new AbortController();
  const waiting = capture({ helper: simHelper({ scenario: 'permission-never-answered' }),
    signal: early.signal });
  for await (const event of waiting.events()) if (event.ev === 'warning') break;
  assert.equal(waiting.state, 'awaiting-permission');
  early.abort();
  await assert.rejects(waiting.ready, { name: 'CaptureError', code: 'aborted' });
  assert.equal((await waiting.exited).exitCode, 0);

  const never = capture({ helper: builtIn(), signal: AbortSignal.abort() });
  await assert.rejects(never.ready, { code: 'aborted' });
  assert.equal(await never.stop(), await never.exited);
});

test('disposing (what `await using` does) stops the capture', async () => {
  const session = capture({ helper: builtIn() });
  await session.ready;
  await session[Symbol.asyncDispose]();
  assert.equal((await session.exited).cause, 'stopped');
});

test('starts that fail reject ready with what went wrong', async () => {
  const dir = mkdtempSync(path.join(tmpdir(), 'ostrel-client-'));
  const badScenario = path.join(dir, 'bad.json');
  writeFileSync(badScenario, '{ not json');
  const cases = [
    ['missing binary', { helper: path.join(dir, 'no-such-helper') }, 'spawn-failed', 'spawn-failed',
      null, /no usable helper/],
    ['usage error', { helper: builtIn(), rate: 4000 }, 'exited-before-ready', 'usage', 64, /usage:/],
    ['bad scenario', { helper: simHelper({ scenario: badScenario }) }, 'exited-before-ready',
      'exited', 66, /scenario: .*bad\.json is not valid JSON/],
    ['no sources', { helper: simHelper({ scenario: 'no-sources' }) }, 'helper-error', 'error', 1,
      /^ни один источник звука не поднялся$/],
  ];
  for (const [label, options, code, cause, exitCode, message] of cases) {
    const session = capture(options);
    await assert.rejects(session.ready, (error) => {
      assert.ok(error instanceof CaptureError, label);
      assert.equal(error.code, code, label);
      assert.match(error.message, message, label);
      return true;
    });
    const result = await session.stop();
    assert.deepEqual([result.cause, result.exitCode], [cause, exitCode], label);
    assert.equal(session.state, 'exited', label);
  }
});

// A Node process that starts a capture and a sessions watch, prints their
// pids, and waits to be killed.
const ORPHAN_SCRIPT = `
  import { capture, watchSessions } from ${JSON.stringify(new URL('../src/index.js', import.meta.url).href)};
  import { simHelper } from ${JSON.stringify(new URL('../src/testing.js', import.meta.url).href)};
  const session = capture({ helper: simHelper({ clock: 'real' }) });
  await session.ready;
  const watch = watchSessions({ intervalMs: 250 });
  await watch[Symbol.asyncIterator]().next(); // leaving a loop would stop it
  console.log(JSON.stringify([session.pid, watch.pid]));
  setInterval(() => {}, 1000);
  process.stdin.on('data', () => process.exit(0));
`;

function alive(pid) {
  try {
    return !/^\d+ \(.*\) Z/.test(readFileSync(`/proc/${pid}/stat`, 'utf8'));
  } catch {
    return false;
  }
}

test('a parent that exits, or is killed with SIGKILL, leaves no helper behind', async () => {
  const ends = {
    // The client's exit hook sends SIGTERM to both.
    'process.exit()': (parent) => parent.stdin.write('exit\n'),
    // Nothing runs in the parent: both end when their input closes.
    SIGKILL: (parent) => parent.kill('SIGKILL'),
  };
  for (const [label, end] of Object.entries(ends)) {
    const parent = spawn(process.execPath, ['--input-type=module', '-e', ORPHAN_SCRIPT],
      { stdio: ['pipe', 'pipe', 'inherit'] });
    const [line] = await once(parent.stdout, 'data');
    const pids = JSON.parse(line.toString());
    assert.ok(pids.every(alive), label);
    end(parent);
    while (pids.some(alive)) await delay(100); // only the test's timeout bounds the wait
  }
});

test('a helper whose streams break the format: each stream ends with its typed error', async () => {
  const dir = mkdtempSync(path.join(tmpdir(), 'ostrel-client-'));
  const fake = path.join(dir, 'fake-helper');
  writeFileSync(fake, `#!/bin/sh
printf '{"ev":"ready","micDevice":"m","rate":48000,"systemDevice":"s"}\\nnot json\\n{"ev":"stopped"}\\n' >&3
printf 'OAF9 not a frame, and more than a header' 
cat >/dev/null
`, { mode: 0o755 });
  const session = capture({ helper: fake });
  const [frames, events] = [session.frames(), session.events()];
  assert.equal((await session.ready).micDevice, 'm');
  await assert.rejects(frames.next(), { name: 'ProtocolError', code: 'bad-magic', offset: 0 });
  assert.equal((await events.next()).value.ev, 'ready');
  await assert.rejects(events.next(), { name: 'ProtocolError', code: 'bad-json', offset: 2 });
  const result = await session.stop();
  assert.deepEqual([result.cause, result.exitCode, result.stopped], ['exited', 0, false]);
  assert.equal(result.error.name, 'ProtocolError');
});
