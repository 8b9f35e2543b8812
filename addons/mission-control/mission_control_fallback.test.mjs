// Without the SkyLight framework the addon looks the older CGS names up in the
// default scope: here the simulated WindowServer library (without its name
// lookup) is loaded into the global scope, as the system's would be.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import os from 'node:os';

const require = createRequire(import.meta.url);
process.env.OSTREL_TEST_SKYLIGHT_PATH = '/nonexistent/SkyLight.framework/SkyLight';
const mc = require(process.env.MISSION_CONTROL_TEST_ADDON);
const sim = mc.simulation;

async function settle() {
  for (let i = 0; i < 3; i++) await new Promise((resolve) => setImmediate(resolve));
}

test('the CGS names in the default scope are used when the framework cannot be opened',
  async () => {
    assert.deepEqual({ ...mc.start(() => {}) }, { ok: false, reason: 'no RegisterNotifyProc' });

    const library = { exports: {} };
    const { RTLD_NOW, RTLD_GLOBAL } = os.constants.dlopen;
    process.dlopen(library, process.env.WINDOWSERVER_SIM_NO_SPACE_NAME, RTLD_NOW | RTLD_GLOBAL);
    const ws = library.exports;
    ws.configure({});

    const values = [];
    assert.deepEqual({ ...mc.start((value) => values.push(value)) },
      { ok: true, reason: 'no SpaceCopyName (dock window only)' });
    assert.deepEqual(ws.registered(), [1327, 1328, 1508]);

    sim.setDock(40);
    sim.setDisplays([{ id: 3, x: 0, y: 0, width: 800, height: 600 }]);
    sim.setWindows([{ ownerPID: 40, layer: 18, bounds: { x: 0, y: 0, width: 800, height: 600 } }]);
    ws.emit(1508);
    await settle();
    assert.deepEqual(values, [true]);

    mc.stop();
    assert.deepEqual(ws.registered(), []);
    assert.equal(mc.isActive(), false);
  });
