// The mission-control addon in the real Node, against the simulated
// WindowServer library opened by its framework path, with virtual timers and a
// simulated Dock, display list and window list (the test build).
import { test, describe, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { Worker } from 'node:worker_threads';

const require = createRequire(import.meta.url);
const product = require(process.env.MISSION_CONTROL_ADDON);
const mc = require(process.env.MISSION_CONTROL_TEST_ADDON);
const sim = mc.simulation;
const ws = require(process.env.WINDOWSERVER_SIM_FULL);

const SPACES_BAR = 'SpacesBarWindowController';
const DOCK_PID = 77;
const DISPLAYS = [
  { id: 1, x: 0, y: 0, width: 1440, height: 900 },
  { id: 2, x: 1440, y: 0, width: 1920, height: 1080 },
];
const DOCK_OVER_DISPLAY_2 = { ownerPID: DOCK_PID, layer: 18,
  bounds: { x: 1440.5, y: -0.9, width: 1920.9, height: 1080 } };

function useLibrary(variant) {
  process.env.OSTREL_TEST_SKYLIGHT_PATH = process.env[`WINDOWSERVER_SIM_${variant}`];
}

// Lets the event loop deliver what the thread-safe function and the main
// queue have pending (both are signalled before this is called).
async function settle() {
  for (let i = 0; i < 3; i++) await new Promise((resolve) => setImmediate(resolve));
}

function recorder() {
  const values = [];
  const callback = (value) => values.push(value);
  callback.values = values;
  return callback;
}

function startWith(callback) {
  assert.deepEqual({ ...mc.start(callback) }, { ok: true });
}

beforeEach(() => {
  mc.stop();
  useLibrary('FULL');
  ws.configure({});
  ws.calls();
  sim.setDock(DOCK_PID);
  sim.setDisplays(DISPLAYS);
  sim.setWindows([]);
  sim.advance(10_000);  // lets stale one-shot timers of earlier tests run out
  sim.records();
});

describe('start, stop, isActive', () => {
  test('the product exports the three functions and finds no WindowServer on Linux', () => {
    assert.deepEqual(Object.getOwnPropertyNames(product), ['start', 'stop', 'isActive']);
    assert.deepEqual({ ...product.start(() => {}) }, { ok: false, reason: 'no RegisterNotifyProc' });
    assert.equal(product.isActive(), false);
    assert.equal(product.stop(), undefined);
  });

  test('start without a function throws the type error and registers nothing', () => {
    for (const args of [[], [42], ['callback'], [null], [{}]]) {
      assert.throws(() => mc.start(...args), (error) => {
        assert.equal(error.constructor, TypeError);
        assert.equal(error.message, 'start(callback) ждёт функцию');
        assert.equal(error.code, undefined);
        return true;
      });
    }
    assert.deepEqual(ws.calls(), []);
    assert.deepEqual(ws.registered(), []);
  });

  test('start registers the three notifications and does not evaluate yet', async () => {
    const callback = recorder();
    startWith(callback);
    assert.deepEqual(ws.calls(), ['connection', 'register 1327', 'register 1328', 'register 1508']);
    assert.deepEqual(ws.registered(), [1327, 1328, 1508]);
    await settle();
    assert.deepEqual(callback.values, []);
    assert.equal(sim.records().windowListCalls, 0);
  });

  test('stop removes the registrations; isActive is false after stop even while showing',
    async () => {
      const callback = recorder();
      startWith(callback);
      ws.setSpaceName(5, SPACES_BAR);
      ws.emit(1327, 5);
      await settle();
      assert.equal(mc.isActive(), true);
      ws.calls();
      mc.stop();
      assert.deepEqual(ws.calls(), ['remove 1327', 'remove 1328', 'remove 1508']);
      assert.deepEqual(ws.registered(), []);
      assert.equal(mc.isActive(), false);
      sim.advance(2000);
      await settle();
      assert.deepEqual(callback.values, [true], 'stop does not tell JavaScript');
      assert.equal(sim.pendingTimers(), 0, 'the while-active timer is gone');
    });
});

describe('the Spaces bar', () => {
  test('a Spaces-bar space coming and going gives true then false', async () => {
    const callback = recorder();
    startWith(callback);
    ws.setSpaceName(5, SPACES_BAR);
    ws.calls();
    assert.equal(ws.emit(1327, 5), 1);
    assert.deepEqual(ws.calls(), ['connection', 'name 1 5']);
    assert.equal(ws.liveNames(), 0, 'the name is released');
    await settle();
    assert.deepEqual(callback.values, [true]);
    assert.equal(mc.isActive(), true);
    assert.equal(sim.records().windowListCalls, 0, 'a Spaces-bar space decides alone');

    ws.emit(1328, 5);
    await settle();
    assert.deepEqual(callback.values, [true, false]);
    assert.equal(mc.isActive(), false);
  });

  test('other spaces, short data and a space without a name change nothing', async () => {
    const callback = recorder();
    startWith(callback);
    ws.setSpaceName(6, 'SomeOtherSpace');
    ws.setSpaceName(7, SPACES_BAR);
    ws.calls();
    ws.emit(1327, 6);
    ws.emit(1327, 8);  // no name at all
    ws.emit(1327, 7, { length: 7 });  // too short to carry a space ID
    ws.emit(1327, null);
    assert.deepEqual(ws.calls().filter((c) => c.startsWith('name')), ['name 1 6', 'name 1 8']);
    assert.equal(ws.liveNames(), 0);
    sim.advance(1000);
    await settle();
    assert.deepEqual(callback.values, []);
  });

  test('a notification from another thread is handled on the main thread', async () => {
    const callback = recorder();
    startWith(callback);
    ws.setSpaceName(9, SPACES_BAR);
    ws.emit(1327, 9, { offThread: true });
    await settle();
    assert.deepEqual(callback.values, [true]);
    ws.emit(1328, 9, { offThread: true });
    await settle();
    assert.deepEqual(callback.values, [true, false]);
  });
});

describe('the Dock window test', () => {
  test('a layer-18 Dock window covering a display, within a point, is Mission Control',
    async () => {
      const callback = recorder();
      startWith(callback);
      sim.setWindows([{ ownerPID: 5, layer: 0, bounds: DISPLAYS[0] }, DOCK_OVER_DISPLAY_2]);
      ws.emit(1508);
      await settle();
      assert.deepEqual(callback.values, [true]);
      const records = sim.records();
      assert.equal(records.windowListOptions, 17);
      assert.deepEqual(records.applicationQueries, ['com.apple.dock']);
    });

  test('near misses are not Mission Control', async () => {
    const off = (bounds) => ({ ...DOCK_OVER_DISPLAY_2, bounds: { ...DISPLAYS[0], ...bounds } });
    const cases = [
      ['another owner', { windows: [{ ...DOCK_OVER_DISPLAY_2, ownerPID: 78 }] }],
      ['another layer', { windows: [{ ...DOCK_OVER_DISPLAY_2, layer: 20 }] }],
      ['no bounds', { windows: [{ ...DOCK_OVER_DISPLAY_2, bounds: null }] }],
      ['no layer', { windows: [{ ownerPID: DOCK_PID, bounds: DISPLAYS[0] }] }],
      ['x off by a point', { windows: [off({ x: 1 })] }],
      ['height off by a point', { windows: [off({ height: 901 })] }],
      ['no Dock running', { dock: null, windows: [DOCK_OVER_DISPLAY_2] }],
      ['no window list', { windows: null }],
      ['display list fails', { displays: null, windows: [DOCK_OVER_DISPLAY_2] }],
    ];
    for (const [name, { dock = DOCK_PID, displays = DISPLAYS, windows }] of cases) {
      const callback = recorder();
      startWith(callback);
      sim.setDock(dock);
      sim.setDisplays(displays);
      sim.setWindows(windows);
      ws.emit(1508);
      sim.advance(1000);
      await settle();
      assert.deepEqual(callback.values, [], name);
      assert.equal(mc.isActive(), false, name);
    }
  });

  test('a notification evaluates now and again after 80, 250 and 600 ms', () => {
    startWith(recorder());
    ws.emit(1508);
    const evaluations = [];
    for (const step of [0, 79, 1, 169, 1, 349, 1, 2000]) {
      sim.advance(step);
      evaluations.push(sim.records().windowListCalls);
    }
    assert.deepEqual(evaluations, [1, 0, 1, 0, 1, 0, 1, 0]);
  });

  test('a late delayed evaluation catches Mission Control opening after the notification',
    async () => {
      const callback = recorder();
      startWith(callback);
      ws.emit(1508);
      sim.advance(100);
      sim.setWindows([DOCK_OVER_DISPLAY_2]);
      sim.advance(149);
      await settle();
      assert.deepEqual(callback.values, []);
      sim.advance(1);
      await settle();
      assert.deepEqual(callback.values, [true]);
    });

  test('while active, a 0.4 s timer re-evaluates quietly and catches the close', async () => {
    const callback = recorder();
    startWith(callback);
    sim.setWindows([DOCK_OVER_DISPLAY_2]);
    ws.emit(1508);
    sim.advance(600);  // the delayed evaluations, while it stays open
    sim.records();
    sim.advance(1200);
    assert.equal(sim.records().windowListCalls, 3);
    await settle();
    assert.deepEqual(callback.values, [true]);

    sim.setWindows([]);  // closes without a notification
    sim.advance(400);
    await settle();
    assert.deepEqual(callback.values, [true, false]);
    sim.records();
    sim.advance(2000);
    assert.equal(sim.records().windowListCalls, 0, 'the timer stops once inactive');
    assert.equal(sim.pendingTimers(), 0);
  });
});

describe('restarting and stopping', () => {
  test('stop cancels the delayed evaluations, even when started again', async () => {
    const first = recorder();
    startWith(first);
    ws.emit(1508);
    sim.records();
    mc.stop();
    const second = recorder();
    startWith(second);
    sim.setWindows([DOCK_OVER_DISPLAY_2]);
    sim.advance(1000);
    await settle();
    assert.equal(sim.records().windowListCalls, 0);
    assert.deepEqual(first.values, []);
    assert.deepEqual(second.values, []);
    assert.equal(mc.isActive(), false);
  });

  test('start twice re-registers and only the second callback hears changes', async () => {
    const first = recorder();
    const second = recorder();
    startWith(first);
    ws.setSpaceName(5, SPACES_BAR);
    ws.emit(1327, 5);  // a change queued for the first callback, not yet delivered
    ws.calls();
    startWith(second);
    assert.deepEqual(ws.calls(), [
      'remove 1327', 'remove 1328', 'remove 1508',
      'connection', 'register 1327', 'register 1328', 'register 1508',
    ]);
    assert.deepEqual(ws.registered(), [1327, 1328, 1508]);
    assert.equal(mc.isActive(), false);
    ws.emit(1327, 5);
    ws.emit(1328, 5);
    sim.advance(1000);
    await settle();
    assert.deepEqual(first.values, []);
    assert.deepEqual(second.values, [true, false]);
  });

  test('stop and start from another thread are refused there', async () => {
    const callback = recorder();
    startWith(callback);
    const worker = new Worker(`
      const { parentPort, workerData } = require('node:worker_threads');
      const mc = require(workerData);
      let typeError = null;
      try { mc.start(1); } catch (e) { typeError = e.message; }
      const result = { ...mc.start(() => {}) };
      mc.stop();
      parentPort.postMessage({ typeError, result });`,
    { eval: true, workerData: process.env.MISSION_CONTROL_TEST_ADDON });
    const [message] = await Promise.all([
      new Promise((resolve) => worker.once('message', resolve)),
      new Promise((resolve) => worker.once('exit', resolve)),
    ]);
    assert.deepEqual(message, {
      typeError: 'start(callback) ждёт функцию',
      result: { ok: false, reason: 'not on main thread' },
    });
    assert.deepEqual(ws.registered(), [1327, 1328, 1508], 'the worker stopped nothing');
    ws.setSpaceName(5, SPACES_BAR);
    ws.emit(1327, 5);
    await settle();
    assert.deepEqual(callback.values, [true]);
  });
});

describe('failures reported in the result', () => {
  test('each missing piece has its reason and leaves the addon stopped', () => {
    const cases = [
      ['NO_REGISTER', {}, 'no RegisterNotifyProc'],
      ['NO_REMOVE', {}, 'no RemoveNotifyProc'],
      ['NO_CONNECTION', {}, 'no MainConnectionID'],
      ['FULL', { connectionID: 0 }, 'no WindowServer connection'],
      ['FULL', { refuse: [1328] }, 'register failed'],
    ];
    for (const [variant, knobs, reason] of cases) {
      useLibrary('FULL');
      ws.configure({});
      startWith(() => {});
      useLibrary(variant);
      ws.configure(knobs);
      assert.deepEqual({ ...mc.start(() => {}) }, { ok: false, reason }, reason);
      assert.deepEqual(ws.registered(), [], `${reason}: the earlier start was undone`);
      assert.equal(mc.isActive(), false);
    }
  });

  test('a refused registration removes the ones that succeeded', () => {
    ws.configure({ refuse: [1328] });
    assert.deepEqual({ ...mc.start(() => {}) }, { ok: false, reason: 'register failed' });
    assert.deepEqual(ws.calls(), ['connection', 'register 1327', 'register 1328',
      'register 1508', 'remove 1327', 'remove 1508']);
    assert.deepEqual(ws.registered(), []);
  });

  test('no framework, nothing in scope: no register function', () => {
    process.env.OSTREL_TEST_SKYLIGHT_PATH = '/nonexistent/SkyLight.framework/SkyLight';
    assert.deepEqual({ ...mc.start(() => {}) }, { ok: false, reason: 'no RegisterNotifyProc' });
  });

  test('without the framework name lookup only the Dock window decides', async () => {
    // The library has the older CGS name for it, but names are not mixed.
    useLibrary('NO_SPACE_NAME');
    const nameless = require(process.env.WINDOWSERVER_SIM_NO_SPACE_NAME);
    nameless.configure({});
    const callback = recorder();
    assert.deepEqual({ ...mc.start(callback) },
      { ok: true, reason: 'no SpaceCopyName (dock window only)' });
    nameless.setSpaceName(5, SPACES_BAR);
    nameless.emit(1327, 5);
    assert.equal(nameless.calls().some((c) => c.startsWith('name')), false);
    await settle();
    assert.deepEqual(callback.values, []);
    sim.setWindows([DOCK_OVER_DISPLAY_2]);
    nameless.emit(1508);
    await settle();
    assert.deepEqual(callback.values, [true]);
    mc.stop();
    assert.deepEqual(nameless.registered(), []);
  });
});
