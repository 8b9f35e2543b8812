// The product helper records a private sound server through the client.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { capture } from '../src/index.js';

const script = process.env.OSTREL_PULSE_SERVER_SCRIPT;
const hasPulse = spawnSync('sh', ['-c', 'command -v pulseaudio']).status === 0;

test('two seconds of both tracks from the sound server, then an orderly stop',
  { skip: !hasPulse && 'needs pulseaudio (scripts/setup)' }, async () => {
    const dir = mkdtempSync(path.join(tmpdir(), 'ostrel-pulse-'));
    try {
      const [server] = execFileSync(script, ['start', dir]).toString().trim().split(' ');
      const session = capture({ helper: process.env.OSTREL_AUDIO_HELPER,
        env: { ...process.env, PULSE_SERVER: server } });
      const frames = session.frames();
      const ready = await session.ready;
      assert.equal(ready.rate, 48000);
      assert.notEqual(ready.micDevice, '');
      assert.notEqual(ready.systemDevice, '');
      const next = { mic: null, system: null };
      for await (const frame of frames) {
        // Each track's frames follow one another one frame apart.
        if (next[frame.track] !== null) assert.equal(frame.ptsNs, next[frame.track], frame.track);
        next[frame.track] = frame.ptsNs + 10_000_000;
        if (next.mic >= 2e9 && next.system >= 2e9) break;
      }
      const result = await session.stop();
      assert.deepEqual([result.cause, result.exitCode, result.stopped], ['stopped', 0, true]);
    } finally {
      execFileSync(script, ['stop', dir]);
      rmSync(dir, { recursive: true, force: true });
    }
  });
