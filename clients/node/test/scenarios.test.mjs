// Every shipped scenario through the client in virtual time: the events it
// yields, how the run ended and the frames per track, the counts held
// against ostrel-inspect's summary of the same bytes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { capture } from '../src/index.js';
import { simHelper } from '../src/testing.js';

// Events but the periodic ones, warnings by code, losses by track.
const label = (e) => e.ev === 'warning' ? e.code
  : e.ev === 'source-unavailable' || e.ev === 'source-recovered' ? `${e.ev} ${e.track}` : e.ev;

const SCENARIOS = [
  ['demo-meeting', ['permission-prompt', 'permission-resolved', 'ready', 'device-changed', 'device-changed', 'stopped'], 'stopped', 0],
  ['device-changes', ['ready', 'device-changed', 'device-changed', 'device-changed', 'stopped'], 'stopped', 0],
  ['engine-start-fails', ['source-unavailable mic', 'source-recovered mic', 'ready', 'stopped'], 'stopped', 0],
  ['engine-start-hangs', ['microphone-late', 'ready', 'stopped'], 'stopped', 0],
  ['engine-start-throws', ['source-unavailable mic', 'source-recovered mic', 'ready', 'stopped'], 'stopped', 0],
  ['mic-stall', ['ready', 'stopped'], 'stopped', 0],
  ['no-sources', ['microphone-denied', 'source-unavailable mic', 'system-audio-denied', 'source-unavailable system', 'error'], 'error', 1],
  ['permission-denied', ['microphone-denied', 'source-unavailable mic', 'ready', 'stopped'], 'stopped', 0],
  ['permission-granted-late', ['permission-prompt', 'permission-resolved', 'ready', 'stopped'], 'stopped', 0],
  ['permission-never-answered', ['permission-prompt', 'stopped'], 'stopped', 0],
  ['signals', ['ready', 'stopped'], 'stopped', 0],
  ['stop-hangs', ['ready', 'stopped'], 'stopped', 0],
  ['tap-build-fails', ['system-audio-denied', 'source-unavailable system', 'ready', 'stopped'], 'stopped', 0],
  ['tap-stall', ['ready', 'source-unavailable system', 'source-recovered system', 'stopped'], 'stopped', 0],
];

// The client reads the helper through a wrapper that also copies the frame
// stream, byte for byte, to a file for ostrel-inspect.
function teeHelper(dir) {
  const wrapper = path.join(dir, 'tee-helper');
  writeFileSync(wrapper, `#!/bin/bash
set -o pipefail
${JSON.stringify(process.env.OSTREL_AUDIO_HELPER_SIM)} "$@" | tee ${JSON.stringify(path.join(dir, 'frames.bin'))}
`, { mode: 0o755 });
  return wrapper;
}

async function throughClient(name, dir) {
  const { args } = simHelper({ scenario: name });
  const session = capture({ helper: { path: teeHelper(dir), args } });
  const events = [];
  const reading = (async () => {
    for await (const e of session.events()) if (e.ev !== 'heartbeat' && e.ev !== 'levels') events.push(label(e));
  })();
  const frames = { mic: 0, system: 0 };
  for await (const frame of session.frames()) frames[frame.track] += 1;
  const result = await session.exited;
  await reading;
  return { events, result, frames };
}

// ostrel-inspect's frame counts of the same bytes.
function inspectorCounts(dir) {
  writeFileSync(path.join(dir, 'events.jsonl'), '');
  const summary = execFileSync(process.env.OSTREL_INSPECT, [path.join(dir, 'frames.bin'),
    path.join(dir, 'events.jsonl'), '--out', dir, '--rate', '48000']).toString();
  assert.match(summary, /format: ok/);
  const count = (track) => {
    const line = summary.split('\n').find((l) => l.startsWith(`${track}:`));
    return line.includes('no frames') ? 0 : Number(/: (\d+) frames/.exec(line)[1]);
  };
  return { mic: count('mic'), system: count('system') };
}

for (const [name, events, cause, exitCode] of SCENARIOS) {
  test(name, async () => {
    const dir = mkdtempSync(path.join(tmpdir(), 'ostrel-client-'));
    try {
      const run = await throughClient(name, dir);
      assert.deepEqual(run.events, events);
      assert.deepEqual([run.result.cause, run.result.exitCode, run.result.stopped],
        [cause, exitCode, cause === 'stopped']);
      assert.deepEqual(run.frames, inspectorCounts(dir));
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });
}
