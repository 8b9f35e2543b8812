// watchSessions and probeSystemAudio on the built helpers, helper
// resolution, and the addon loaders on the built modules.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import {
  watchSessions, probeSystemAudio, resolveProgram, unpackedPath, loadKeychainBridge,
  loadMissionControl, loadNotchPanel, KeychainError,
} from '../src/index.js';
import { simHelper } from '../src/testing.js';
import { createRequire } from 'node:module';
import { spawn } from 'node:child_process';
import { once } from 'node:events';

const require = createRequire(import.meta.url);

test('sessions: typed snapshots until stopped, then exit 0', async () => {
  const watch = watchSessions({ intervalMs: 250 });
  const snapshots = [];
  for await (const snapshot of watch) {
    snapshots.push(snapshot);
    if (snapshots.length === 2) break; // leaving the loop stops the helper
  }
  assert.equal(typeof snapshots[0].at, 'number');
  assert.ok(Array.isArray(snapshots[0].sessions) && Array.isArray(snapshots[0].mac.assertions));
  assert.equal(snapshots[0].mac.self.pid, watch.pid);
  const exit = await watch.stop();
  assert.deepEqual([exit.exitCode, exit.signal], [0, null]);
});

test('sessions ends when its standard input does (the application has gone)', async () => {
  const child = spawn(process.env.OSTREL_AUDIO_HELPER, ['sessions', '--interval', '250'],
    { stdio: ['pipe', 'pipe', 'pipe'] });
  const stderr = [];
  child.stderr.on('data', (chunk) => stderr.push(chunk));
  await once(child.stdout, 'data');
  child.stdout.resume();
  child.stdin.end();
  const [code, signal] = await once(child, 'close');
  assert.deepEqual([code, signal], [0, null]);
  assert.match(Buffer.concat(stderr).toString(), /# standard input ended; stopping\n/);
});

test('probe: a simulated macOS 14.5 grants system audio; its warnings come with the result', async () => {
  // A scenario given as an object: written to a file for the helper.
  const helper = simHelper({ scenario: { machine: {
    osVersion: '14.5', devices: [{ id: 'speakers', outputChannels: 2 }], defaultOutput: 'speakers',
    systemAudio: { kind: 'tone', hz: 440 } } } });
  const result = await probeSystemAudio({ helper, holdMs: 100 });
  helper.dispose();
  assert.equal(result.systemAudio, 'granted');
  assert.equal(result.code, 'ok');
  assert.ok(result.frames > 0);
  assert.deepEqual(result.warnings.map((w) => w.code), ['permission-prompt', 'permission-resolved']);
});

test('a probe that cannot answer rejects with what went wrong', async () => {
  const dir = mkdtempSync(path.join(tmpdir(), 'ostrel-client-'));
  const fake = path.join(dir, 'fake-helper');
  writeFileSync(fake, '#!/bin/sh\necho "not json"\n', { mode: 0o755 });
  const cases = [
    ['usage error', { helper: simHelper(), holdMs: 5001 },
      { name: 'HelperExitError', exitCode: 64 }],
    ['a line that is no event', { helper: fake }, { name: 'ProtocolError', code: 'bad-json' }],
    ['no such program', { helper: path.join(dir, 'missing') }, { code: 'ERR_HELPER_NOT_FOUND' }],
  ];
  for (const [label, options, expected] of cases) {
    await assert.rejects(probeSystemAudio(options), expected, label);
  }
});

test('helper resolution: explicit path alone, else the variable, else the package; asar unpacked', () => {
  assert.equal(unpackedPath('/Applications/A.app/Contents/Resources/app.asar/node_modules/x/bin/h'),
    '/Applications/A.app/Contents/Resources/app.asar.unpacked/node_modules/x/bin/h');
  assert.equal(unpackedPath('/opt/app.asarx/h'), '/opt/app.asarx/h');
  const dir = mkdtempSync(path.join(tmpdir(), 'ostrel-client-'));
  const notExecutable = path.join(dir, 'plain');
  writeFileSync(notExecutable, '');
  assert.throws(() => resolveProgram({ path: path.join(dir, 'missing') }), (error) => {
    assert.equal(error.code, 'ERR_HELPER_NOT_FOUND');
    assert.deepEqual(error.tried, [{ path: path.join(dir, 'missing'), reason: 'ENOENT' }]);
    return true;
  });
  process.env.OSTREL_TEST_HELPER = notExecutable;
  assert.throws(() => resolveProgram({ env: 'OSTREL_TEST_HELPER', name: 'nothing-here' }), (error) => {
    assert.deepEqual(error.tried.map((t) => t.reason), ['EACCES', 'ENOENT']);
    assert.match(error.message, /plain: EACCES\n.*bin\/nothing-here: ENOENT/);
    return true;
  });
  process.env.OSTREL_TEST_HELPER = process.env.OSTREL_AUDIO_HELPER_SIM;
  assert.equal(resolveProgram({ env: 'OSTREL_TEST_HELPER' }), process.env.OSTREL_AUDIO_HELPER_SIM);
});

test('addons load when asked, with typed results', () => {
  const notch = loadNotchPanel();
  assert.deepEqual(notch.screenMetrics(), []);
  assert.equal(notch.performHaptic('generic'), true);
  const mc = loadMissionControl();
  assert.equal(mc.isActive(), false);
  assert.equal(loadKeychainBridge({ path: process.env.OSTREL_KEYCHAIN_BRIDGE_TEST_ADDON })
    .readGenericPassword('svc', 'acc') === undefined, false);
});

test('an addon built for another architecture is explained', () => {
  const dir = mkdtempSync(path.join(tmpdir(), 'ostrel-client-'));
  const foreign = path.join(dir, 'ostrel-notch-panel-macos.node');
  copyFileSync(process.env.OSTREL_NOTCH_PANEL_ADDON, foreign);
  const bytes = Buffer.alloc(2);
  bytes.writeUInt16LE(process.arch === 'arm64' ? 62 : 183);
  const fd = readFileSync(foreign);
  bytes.copy(fd, 18);
  writeFileSync(foreign, fd);
  const other = process.arch === 'arm64' ? 'x64' : 'arm64';
  assert.throws(() => loadNotchPanel({ path: foreign }), (error) => {
    assert.equal(error.name, 'AddonLoadError');
    assert.equal(error.code, 'ERR_ADDON_ARCH');
    assert.equal(error.fileArch, other);
    assert.equal(error.processArch, process.arch);
    assert.match(error.message, new RegExp(`built for ${other}, but this process runs on ${process.arch}`));
    return true;
  });
});

test('keychain errors keep their message and gain a stable code and the status', () => {
  const testBuild = loadKeychainBridge({ path: process.env.OSTREL_KEYCHAIN_BRIDGE_TEST_ADDON });
  const { simulation } = require(process.env.OSTREL_KEYCHAIN_BRIDGE_TEST_ADDON);
  const cases = [
    [{ outcome: 'failed', result: 'none', message: 'User interaction is not allowed.', code: -25308 },
      'ERR_KEYCHAIN_REFUSED', -25308,
      'связка ключей отказала: User interaction is not allowed. (OSStatus -25308)'],
    [{ outcome: 'failed', result: 'none', code: -128 }, 'ERR_KEYCHAIN_REFUSED', -128,
      'связка ключей отказала (OSStatus -128)'],
    [{ outcome: 'found', result: 'text', data: 'x' }, 'ERR_KEYCHAIN_NOT_DATA', null,
      'связка ключей вернула не данные записи'],
    [{ failQuery: true }, 'ERR_KEYCHAIN_QUERY', null, 'не удалось собрать запрос к связке ключей'],
  ];
  for (const [knobs, code, osStatus, message] of cases) {
    simulation.configure(knobs);
    assert.throws(() => testBuild.readGenericPassword('s', 'a'), (error) => {
      assert.ok(error instanceof KeychainError, message);
      assert.deepEqual([error.code, error.osStatus, error.message], [code, osStatus, message]);
      assert.equal(error.cause.message, message);
      return true;
    });
  }
  assert.throws(() => testBuild.readGenericPassword('s', 42),
    { name: 'KeychainError', code: 'ERR_KEYCHAIN_ARGUMENTS', message: "аргумент 'account' должен быть строкой" });
});
