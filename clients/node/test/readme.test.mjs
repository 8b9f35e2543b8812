// The README's quick start, run as written (with this package's imports
// pointed at its sources): two WAV files of ten seconds.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

test('the quick start records ten seconds of the simulated meeting to two WAV files', () => {
  const readme = readFileSync(new URL('../README.md', import.meta.url), 'utf8');
  const code = /## Quick start[\s\S]*?```js\n([\s\S]*?)```/.exec(readme)[1]
    .replaceAll("'@ostrel/native-client/testing'", JSON.stringify(new URL('../src/testing.js', import.meta.url).href))
    .replaceAll("'@ostrel/native-client'", JSON.stringify(new URL('../src/index.js', import.meta.url).href));
  const dir = mkdtempSync(path.join(tmpdir(), 'ostrel-readme-'));
  writeFileSync(path.join(dir, 'quick-start.mjs'), code);
  assert.equal(execFileSync(process.execPath, ['quick-start.mjs'], { cwd: dir }).toString(), 'stopped\n');
  for (const [file, channels] of [['mic.wav', 1], ['system.wav', 2]]) {
    const wav = readFileSync(path.join(dir, file));
    assert.equal(wav.readUInt16LE(22), channels, file);
    const seconds = wav.readUInt32LE(40) / (48000 * channels * 4);
    assert.ok(seconds > 9.9 && seconds <= 10, `${file}: ${seconds} s`);
  }
});
