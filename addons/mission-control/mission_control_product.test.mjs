// The product module with its real libuv main queue and timers: without the
// SkyLight framework it takes the CGS names from the default scope, here from
// the simulated WindowServer library loaded globally in a child process. Its
// timers and queue never keep Node alive, and it leaves cleanly at exit.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';

function runChild(body) {
  const script = `
    const { RTLD_NOW, RTLD_GLOBAL } = require('node:os').constants.dlopen;
    const library = { exports: {} };
    process.dlopen(library, process.env.WINDOWSERVER_SIM_FULL, RTLD_NOW | RTLD_GLOBAL);
    const ws = library.exports;
    ws.configure({});
    ws.setSpaceName(5, 'SpacesBarWindowController');
    const mc = require(process.env.MISSION_CONTROL_ADDON);
    const keepAlive = setInterval(() => {}, 60_000);
    const report = (value) => { clearInterval(keepAlive); console.log(JSON.stringify(value)); };
    ${body}`;
  return JSON.parse(execFileSync(process.execPath, ['-e', script], { timeout: 60_000 }).toString());
}

test('notifications from another thread reach the callback; pending delays do not hold exit',
  () => {
    const result = runChild(`
      const seen = [];
      const started = { ...mc.start((value) => {
        seen.push(value);
        if (value) ws.emit(1328, 5, { offThread: true });
        else report({ started, seen, active: mc.isActive() });
      }) };
      ws.emit(1327, 5, { offThread: true });`);
    assert.deepEqual(result, { started: { ok: true }, seen: [true, false], active: false });
  });

test('Node exits by itself while active, with the repeating timer still set', () => {
    const result = runChild(`
      mc.start((value) => report({ value, active: mc.isActive() }));
      ws.emit(1327, 5);`);
    assert.deepEqual(result, { value: true, active: true });
  });
