// The keychain bridge loaded into the real Node: the product module against a
// real Secret Service (run under run-with-secret-service.sh), and the test
// build over the simulated keychain for failures a real service will not
// produce on demand.
import { test, describe, before } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { execFileSync, spawnSync } from 'node:child_process';

const require = createRequire(import.meta.url);
const product = require(process.env.KEYCHAIN_BRIDGE_ADDON);
const testBuild = require(process.env.KEYCHAIN_BRIDGE_TEST_ADDON);
const sim = testBuild.simulation;

// Fixtures go in through the system's own tool, without whatever this process
// was preloaded with (a sanitizer runtime, say).
function store(service, account, secret) {
  const { LD_PRELOAD, ...env } = process.env;
  execFileSync('secret-tool', ['store', '--label', `${service}/${account}`, 'service', service,
    'account', account], { input: secret, env });
}

function throwsExactly(fn, type, message) {
  assert.throws(fn, (error) => {
    assert.equal(error.constructor, type);
    assert.equal(error.message, message);
    assert.equal(error.code, undefined);
    return true;
  });
}

describe('against the Secret Service', () => {
  before(() => {
    store('ostrel-test', 'alice', 'hunter2 пароль');
    store('ostrel-test', 'empty', '');
    store('ostrel-other', 'bob', 'other service');
  });

  test('exports only readGenericPassword', () => {
    assert.deepEqual(Object.keys(product), ['readGenericPassword']);
  });

  test('reads the item matching both service and account', () => {
    assert.equal(product.readGenericPassword('ostrel-test', 'alice'), 'hunter2 пароль');
    assert.equal(product.readGenericPassword('ostrel-other', 'bob'), 'other service');
    assert.equal(product.readGenericPassword('ostrel-test', 'alice', 'extra'), 'hunter2 пароль');
  });

  test('an empty password is the empty string', () => {
    assert.equal(product.readGenericPassword('ostrel-test', 'empty'), '');
  });

  test('a missing item is null', () => {
    assert.equal(product.readGenericPassword('ostrel-test', 'bob'), null);
    assert.equal(product.readGenericPassword('ostrel-other', 'alice'), null);
    assert.equal(product.readGenericPassword('', ''), null);
  });

  test('arguments are checked before the keychain is asked', () => {
    const cases = [
      [[], TypeError, 'нужны два аргумента: service, account'],
      [['ostrel-test'], TypeError, 'нужны два аргумента: service, account'],
      [[42, 'alice'], TypeError, "аргумент 'service' должен быть строкой"],
      [['ostrel-test', 42], TypeError, "аргумент 'account' должен быть строкой"],
      [['ostrel-test', null], TypeError, "аргумент 'account' должен быть строкой"],
      [[undefined, undefined], TypeError, "аргумент 'service' должен быть строкой"],
    ];
    for (const [args, type, message] of cases) {
      throwsExactly(() => product.readGenericPassword(...args), type, message);
    }
  });

  test('text with a NUL inside cannot name an attribute (it would match a prefix)', () => {
    throwsExactly(() => product.readGenericPassword('ostrel-test', 'alice\0x'), Error,
      "аргумент 'account' не переводится в CFString");
    throwsExactly(() => product.readGenericPassword('ostrel-test\0', 'alice'), Error,
      "аргумент 'service' не переводится в CFString");
  });

  test('text longer than the bus can carry is refused before the bus, and the host lives', () => {
    // D-Bus carries at most 64 MiB in one array, and both texts travel in one.
    const limit = 2 ** 25 - 32;
    const tooLong = 'x'.repeat(limit + 1);
    throwsExactly(() => product.readGenericPassword('x'.repeat(64 * 2 ** 20), 'alice'), Error,
      "аргумент 'service' не переводится в CFString");
    throwsExactly(() => product.readGenericPassword('ostrel-test', tooLong), Error,
      "аргумент 'account' не переводится в CFString");
    assert.equal(product.readGenericPassword('x'.repeat(2 ** 20), 'alice'), null);
    assert.equal(product.readGenericPassword('ostrel-test', 'alice'), 'hunter2 пароль');
  });

  test('loads and reads in one worker thread after another, and in several at once', () => {
    // Each worker's module load ends with the worker; a load after an unload
    // once crashed or hung the whole process, so the workers run in a child.
    const script = new URL('./worker_reads.mjs', import.meta.url).pathname;
    const cases = [
      { rounds: 200, atOnce: 1 },
      { rounds: 5, atOnce: 8 },
    ];
    for (const { rounds, atOnce } of cases) {
      const run = spawnSync(process.execPath, [script, process.env.KEYCHAIN_BRIDGE_ADDON,
        'ostrel-test', 'alice', 'hunter2 пароль', String(rounds), String(atOnce)],
      { timeout: 100_000, encoding: 'utf8' });
      const label = `${rounds} rounds of ${atOnce}: ${run.stderr}`;
      assert.equal(run.signal, null, label);
      assert.equal(run.status, 0, label);
    }
  });

  test("an unreachable bus throws with GLib's own text, domain and code", () => {
    const script = `
      const kc = require(${JSON.stringify(process.env.KEYCHAIN_BRIDGE_ADDON)});
      try { kc.readGenericPassword('ostrel-test', 'alice'); console.log('no error'); }
      catch (e) { console.log(JSON.stringify({ name: e.name, message: e.message })); }`;
    const out = execFileSync(process.execPath, ['-e', script], {
      env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/ostrel-bus' },
    }).toString();
    const { name, message } = JSON.parse(out);
    assert.equal(name, 'Error');
    assert.match(message, /^связка ключей отказала: Could not connect: .+ \(g-io-error-quark \d+\)$/);
  });
});

describe('over the simulated keychain', () => {
  // Every case must give back each object and buffer it took.
  function call(knobs, ...args) {
    sim.configure(knobs);
    try {
      return testBuild.readGenericPassword(...args);
    } finally {
      const { liveObjects, liveAllocations } = sim.records();
      assert.equal(liveObjects, 0, 'objects left unreleased');
      assert.equal(liveAllocations, 0, 'buffers left unfreed');
    }
  }

  test('the query names the service and account; the data comes back as text', () => {
    assert.equal(call({ outcome: 'found', data: 'секрет' }, 'svc', 'acc'), 'секрет');
    assert.deepEqual(sim.records().queries, [{ service: 'svc', account: 'acc' }]);
    assert.equal(call({ outcome: 'found', data: '' }, 'svc', 'acc'), '');
    assert.equal(call({ outcome: 'itemNotFound' }, 'svc', 'acc'), null);
  });

  test('a non-string account releases the service string already made', () => {
    throwsExactly(() => call({}, 'svc', 42), TypeError, "аргумент 'account' должен быть строкой");
    assert.deepEqual(sim.records().queries, []);
  });

  test('failures before the search throw their texts and leak nothing', () => {
    const cases = [
      [{ failAllocation: true }, "не хватило памяти на аргумент запроса к связке ключей"],
      [{ unconvertible: 'svc' }, "аргумент 'service' не переводится в CFString"],
      [{ unconvertible: 'acc' }, "аргумент 'account' не переводится в CFString"],
      [{ failQuery: true }, 'не удалось собрать запрос к связке ключей'],
    ];
    for (const [knobs, message] of cases) {
      throwsExactly(() => call(knobs, 'svc', 'acc'), Error, message);
      assert.deepEqual(sim.records().queries, [], message);
    }
  });

  test('a success without item data is an error', () => {
    for (const result of ['text', 'none']) {
      throwsExactly(() => call({ outcome: 'found', result, data: 'x' }, 'svc', 'acc'), Error,
        'связка ключей вернула не данные записи');
    }
  });

  test('a refusal carries the text when one fits, and the status with its domain', () => {
    const fits = 'я'.repeat(127) + 'x';  // 255 bytes: fits 256 with its NUL
    const tooLong = fits + 'y';
    const cases = [
      [{ message: 'User interaction is not allowed.', code: -25308 },
        'связка ключей отказала: User interaction is not allowed. (OSStatus -25308)'],
      [{ code: -128 }, 'связка ключей отказала (OSStatus -128)'],
      [{ message: fits, code: -25293 }, `связка ключей отказала: ${fits} (OSStatus -25293)`],
      [{ message: tooLong, code: -25293 }, 'связка ключей отказала (OSStatus -25293)'],
      [{ message: 'with a result', code: 7, result: 'data' },
        'связка ключей отказала: with a result (OSStatus 7)'],
      // The Secret Service's codes are GLib's, named by their error domain.
      [{ message: 'Timeout was reached', code: 24, domain: 'g-io-error-quark' },
        'связка ключей отказала: Timeout was reached (g-io-error-quark 24)'],
      [{ code: 0, domain: 'g-dbus-error-quark' }, 'связка ключей отказала (g-dbus-error-quark 0)'],
    ];
    for (const [knobs, message] of cases) {
      throwsExactly(() => call({ outcome: 'failed', result: 'none', ...knobs }, 's', 'a'), Error,
        message);
    }
  });
});
