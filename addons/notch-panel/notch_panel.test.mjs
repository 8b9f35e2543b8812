// The notch-panel addon in the real Node: the product module as it stands on
// Linux, and the test build over a simulated AppKit.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const product = require(process.env.NOTCH_PANEL_ADDON);
const np = require(process.env.NOTCH_PANEL_TEST_ADDON);
const sim = np.simulation;

const GENERIC = 0;
const ALIGNMENT = 1;
const LEVEL_CHANGE = 2;

// Deep equality that also holds the property order.
function sameObject(actual, expected, message) {
  assert.deepEqual(actual, expected, message);
  assert.deepEqual(Object.keys(actual), Object.keys(expected), message);
}

test('the product exports the four functions and finds no screens or views on Linux', () => {
  assert.deepEqual(Object.keys(product),
    ['screenMetrics', 'accessibilityFlags', 'performHaptic', 'makeWindowNonactivating']);
  assert.deepEqual(product.screenMetrics(), []);
  assert.deepEqual(product.accessibilityFlags(), { reduceMotion: false });
  assert.equal(product.performHaptic('generic'), true);
  sameObject(product.makeWindowNonactivating(Buffer.alloc(8, 1)), { ok: false, isPanel: false });
});

describe('screens and settings', () => {
  test('two screens in list order, with null widths for empty auxiliary areas', () => {
    sim.setScreens([
      {
        screenNumber: 1, builtin: true, frame: { x: 0, y: 0, width: 1512, height: 982 },
        backingScaleFactor: 2, safeAreaTop: 32,
        auxiliaryTopLeftArea: { x: 0, y: 950, width: 661.5, height: 32 },
        auxiliaryTopRightArea: { x: 850.5, y: 950, width: 661.5, height: 32 },
      },
      {
        screenNumber: 723, frame: { x: 1512, y: 0, width: 2560, height: 1440 },
        backingScaleFactor: 1, safeAreaTop: 0,
        auxiliaryTopLeftArea: { x: 0, y: 0, width: 100, height: 0 },
        auxiliaryTopRightArea: { x: 0, y: 0, width: 0, height: 0 },
      },
    ]);
    const screens = np.screenMetrics();
    assert.equal(screens.length, 2);
    sameObject(screens[0], {
      displayID: 1, isBuiltin: true, screenWidth: 1512, screenHeight: 982,
      backingScaleFactor: 2, safeAreaTopInset: 32,
      auxiliaryTopLeftWidth: 661.5, auxiliaryTopRightWidth: 661.5,
    });
    sameObject(screens[1], {
      displayID: 723, isBuiltin: false, screenWidth: 2560, screenHeight: 1440,
      backingScaleFactor: 1, safeAreaTopInset: 0,
      auxiliaryTopLeftWidth: null, auxiliaryTopRightWidth: null,
    });
    sim.setScreens([]);
    assert.deepEqual(np.screenMetrics(), []);
  });

  test('accessibilityFlags follows the reduce-motion setting', () => {
    for (const reduceMotion of [true, false]) {
      sim.setReduceMotion(reduceMotion);
      sameObject(np.accessibilityFlags(), { reduceMotion });
    }
  });

  test('performHaptic picks the pattern by exact name and always returns true', () => {
    const cases = [
      [[], ALIGNMENT],
      [[42], ALIGNMENT],
      [[null], ALIGNMENT],
      [['Generic'], ALIGNMENT],
      [['generic'], GENERIC],
      [['generic '], ALIGNMENT],
      [['levelChange'], LEVEL_CHANGE],
      [['levelchange'], ALIGNMENT],
      [['levelChange', 'extra'], LEVEL_CHANGE],
      [['levelChange'.padEnd(40, '!')], ALIGNMENT],
      [[''], ALIGNMENT],
    ];
    for (const [args, pattern] of cases) {
      assert.equal(np.performHaptic(...args), true);
      assert.deepEqual(sim.haptics(), [{ pattern, performanceTime: 1 }], JSON.stringify(args));
    }
  });
});

describe('makeWindowNonactivating', () => {
  test('without a window behind the handle only ok and isPanel, both false', () => {
    const view = sim.makeView({ window: { className: 'NSWindow', styleMask: 15 } });
    const cases = [
      ['no argument', []],
      ['not a buffer', ['view']],
      ['a number', [42]],
      ['a short buffer', [view.subarray(0, 7)]],
      ['an empty buffer', [Buffer.alloc(0)]],
      ['a null pointer', [Buffer.alloc(8)]],
      ['not a view', [sim.makeObject()]],
      ['a view in no window', [sim.makeView({ window: null })]],
    ];
    for (const [name, args] of cases) {
      sameObject(np.makeWindowNonactivating(...args), { ok: false, isPanel: false }, name);
    }
    assert.equal(sim.windowOf(view).styleMask, 15, 'the short buffer reached no window');
  });

  test('an ordinary window gets the bit and the behaviour but not the panel settings', () => {
    const view = sim.makeView({ window: {
      className: 'ElectronNSWindow', styleMask: 15, hidesOnDeactivate: true,
      collectionBehavior: 2,
    } });
    sameObject(np.makeWindowNonactivating(view), {
      ok: true, isPanel: false, nonactivating: true, styleMask: 143, className: 'ElectronNSWindow',
    });
    sameObject(sim.windowOf(view), {
      styleMask: 143, becomesKeyOnlyIfNeeded: false, floatingPanel: false,
      hidesOnDeactivate: false, collectionBehavior: 337,
    });
  });

  test('a panel also becomes key only if needed and floats', () => {
    const view = sim.makeView({ window: {
      className: 'NSPanel', panel: true, styleMask: 1, hidesOnDeactivate: true,
    } });
    sameObject(np.makeWindowNonactivating(view), {
      ok: true, isPanel: true, nonactivating: true, styleMask: 129, className: 'NSPanel',
    });
    sameObject(sim.windowOf(view), {
      styleMask: 129, becomesKeyOnlyIfNeeded: true, floatingPanel: true,
      hidesOnDeactivate: false, collectionBehavior: 337,
    });
  });

  test('a window that is already non-activating keeps the rest of its mask', () => {
    const view = sim.makeView({ window: { className: 'NSPanel', panel: true, styleMask: 129 } });
    assert.equal(np.makeWindowNonactivating(view).styleMask, 129);
    assert.equal(np.makeWindowNonactivating(view).styleMask, 129);
  });
});
