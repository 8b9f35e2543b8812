// The product bridge against a Secret Service that goes away, freezes, locks
// and comes back. Every case reads in a child process (keychain_reader.mjs)
// on a private bus and keyring of its own (secret_service_fixture.mjs), so
// that the test sees whether the host lives through it; each case leaves the
// bus and an unlocked keyring running for the next.
import { test, describe, before, after, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { createInterface } from 'node:readline';
import { PrivateSecretService, kMaxMessageBytes } from './secret_service_fixture.mjs';

const addon = process.env.KEYCHAIN_BRIDGE_ADDON;
const readerScript = new URL('./keychain_reader.mjs', import.meta.url).pathname;

const kLocked = 'связка ключей отказала: The collection holding the item is locked (secret-error 2)';
const kTimedOut =
  /^связка ключей отказала: The Secret Service did not answer within \d+ ms \(g-io-error-quark 24\)$/;
const kAnyFailure = /^связка ключей отказала: .+ \([a-z-]+ -?\d+\)$/;

// A child process that reads through the bridge when told to.
class Reader {
  #child;
  #lines;
  #exited;

  constructor(env) {
    // The reader loads the addon as this process did, sanitizer runtime and all.
    const preload = { LD_PRELOAD: process.env.LD_PRELOAD ?? '' };
    this.#child = spawn(process.execPath, [readerScript, addon],
      { env: { ...env, ...preload }, stdio: ['pipe', 'pipe', 'inherit'] });
    this.#lines = createInterface({ input: this.#child.stdout })[Symbol.asyncIterator]();
    this.#exited = once(this.#child, 'exit');
  }

  // Starts a read and returns once the child is inside it, with a promise
  // of the read's outcome.
  async begin(service, account) {
    this.#child.stdin.write(`${JSON.stringify([service, account])}\n`);
    assert.deepEqual(await this.#next(), { started: true });
    return { outcome: this.#next() };
  }

  async read(service, account) {
    return (await this.begin(service, account)).outcome;
  }

  // Closes the child's input and says how it ended.
  async end() {
    this.#child.stdin.end();
    const [code, signal] = await this.#exited;
    return { code, signal };
  }

  async #next() {
    const { value, done } = await this.#lines.next();
    assert.ok(!done, 'the reader ended in the middle of a read');
    return JSON.parse(value);
  }
}

function assertFailed(outcome, pattern, label = '') {
  assert.equal(outcome.error?.name, 'Error', `${label} ${JSON.stringify(outcome)}`);
  assert.match(outcome.error.message, pattern, label);
}

describe('a Secret Service that goes away and comes back', () => {
  const secrets = new PrivateSecretService();
  let reader;

  before(async () => {
    await secrets.startBus();
    await secrets.startKeyring();
    secrets.store('ostrel-test', 'alice', 'hunter2 пароль');
  });
  after(() => secrets.close());

  async function readsTheItem() {
    assert.deepEqual(await reader.read('ostrel-test', 'alice'), { value: 'hunter2 пароль' });
  }

  // Each case reads in a new child, which must outlive what the case did.
  beforeEach(() => { reader = new Reader(secrets.env); });
  afterEach(async () => {
    assert.deepEqual(await reader.end(), { code: 0, signal: null });
  });

  test('the bus drops the connection over a message: an error of that read only', async () => {
    // What a 64 MiB argument did on any bus: GDBus ended the host with SIGTERM.
    const kClosed = 'связка ключей отказала: The connection is closed (g-io-error-quark 18)';
    assert.deepEqual(await reader.read('ostrel-test', 'x'.repeat(2 * kMaxMessageBytes)),
      { error: { name: 'Error', message: kClosed } });
    await readsTheItem();
  });

  test('the daemon killed and started again: the next read finds the new one', async () => {
    await readsTheItem();
    await secrets.stopKeyring();
    assertFailed(await reader.read('ostrel-test', 'alice'), kAnyFailure);
    await secrets.startKeyring();
    await readsTheItem();
  });

  test('a locked collection is an error of its own; a missing item in it stays null', async () => {
    secrets.lockLogin();
    assert.deepEqual(await reader.read('ostrel-test', 'alice'),
      { error: { name: 'Error', message: kLocked } });
    assert.deepEqual(await reader.read('ostrel-test', 'nobody'), { value: null });
    // A keyring started again with its password is unlocked again.
    await secrets.stopKeyring();
    await secrets.startKeyring();
    await readsTheItem();
  });

  test('a frozen daemon or bus: the read gives up with an error, and the next one reads',
    async () => {
      const cases = [
        ['daemon', () => secrets.freezeKeyring(), () => secrets.thawKeyring()],
        ['bus', () => secrets.freezeBus(), () => secrets.thawBus()],
      ];
      for (const [what, freeze, thaw] of cases) {
        freeze();
        try {
          assertFailed(await reader.read('ostrel-test', 'alice'), kTimedOut, `frozen ${what}`);
        } finally {
          thaw();
        }
        await readsTheItem();
      }
    });

  test('the bus lost in the middle of a read, then started again', async () => {
    await readsTheItem();
    // The frozen keyring holds the read until the bus goes away under it.
    secrets.freezeKeyring();
    const { outcome } = await reader.begin('ostrel-test', 'alice');
    await secrets.stopBus();
    assertFailed(await outcome, kAnyFailure);
    await secrets.stopKeyring();
    await secrets.startBus();
    await secrets.startKeyring();
    const next = await reader.read('ostrel-test', 'alice');
    if (next.error !== undefined) assertFailed(next, kAnyFailure);
    else assert.deepEqual(next, { value: 'hunter2 пароль' });
  });
});
