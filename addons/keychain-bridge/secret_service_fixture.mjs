// A Secret Service of a test's own that the test can stop, freeze and start
// again: a session bus on a fixed socket in a scratch folder (so that a new
// bus has the old address) and a gnome-keyring on it whose login keyring is
// created and unlocked with a fixed password. The bus activates nothing, so
// the keyring runs only when the test starts it. Nothing of the user's own
// keyring is touched.
import { spawn, execFile, execFileSync } from 'node:child_process';
import { once } from 'node:events';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { promisify } from 'node:util';

const kPassword = 'fixture-keyring-password';
const kLogin = '/org/freedesktop/secrets/collection/login';
// The bus drops a client that sends a longer message, as any bus does past
// its limit; this one is low so that a test can make it happen.
export const kMaxMessageBytes = 1 << 20;

async function stop(child) {
  if (child === null || child.exitCode !== null || child.signalCode !== null) return;
  const exited = once(child, 'exit');
  child.kill('SIGKILL');
  await exited;
}

export class PrivateSecretService {
  #scratch = mkdtempSync(join(tmpdir(), 'ostrel-secrets-'));
  #bus = null;
  #keyring = null;

  constructor() {
    // Should the test process end early, its daemons end with it.
    process.on('exit', () => {
      for (const child of [this.#bus, this.#keyring]) child?.kill('SIGKILL');
    });
    const socket = join(this.#scratch, 'bus');
    this.address = `unix:path=${socket}`;
    const home = join(this.#scratch, 'home');
    const runtime = join(this.#scratch, 'runtime');
    mkdirSync(home);
    mkdirSync(runtime, { mode: 0o700 });
    const { LD_PRELOAD, ...inherited } = process.env;
    // What a client of this service runs with (no preloaded sanitizer runtime).
    this.env = { ...inherited, HOME: home, XDG_RUNTIME_DIR: runtime,
      DBUS_SESSION_BUS_ADDRESS: this.address };
    this.config = join(this.#scratch, 'bus.conf');
    writeFileSync(this.config, `<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>${this.address}</listen>
  <limit name="max_message_size">${kMaxMessageBytes}</limit>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
`);
  }

  async startBus() {
    this.#bus = spawn('dbus-daemon', [`--config-file=${this.config}`, '--nofork',
      '--print-address=1'], { env: this.env, stdio: ['ignore', 'pipe', 'ignore'] });
    // The bus prints its address once it listens.
    const lines = createInterface({ input: this.#bus.stdout });
    await once(lines, 'line');
  }

  async stopBus() {
    await stop(this.#bus);
    rmSync(join(this.#scratch, 'bus'), { force: true });
  }

  async startKeyring() {
    this.#keyring = spawn('gnome-keyring-daemon', ['--foreground', '--unlock',
      '--components=secrets'], { env: this.env, stdio: ['pipe', 'ignore', 'ignore'] });
    this.#keyring.stdin.end(kPassword);
    // Waited for without blocking, so that the password reaches the daemon.
    await promisify(execFile)('gdbus', ['wait', '--address', this.address, '--timeout', '30',
      'org.freedesktop.secrets'], { env: this.env });
  }

  async stopKeyring() {
    await stop(this.#keyring);
  }

  freezeKeyring() { this.#keyring.kill('SIGSTOP'); }
  thawKeyring() { this.#keyring.kill('SIGCONT'); }
  freezeBus() { this.#bus.kill('SIGSTOP'); }
  thawBus() { this.#bus.kill('SIGCONT'); }

  lockLogin() {
    this.#call('org.freedesktop.Secret.Service.Lock', `['${kLogin}']`);
  }

  store(service, account, secret) {
    execFileSync('secret-tool', ['store', '--label', `${service}/${account}`, 'service', service,
      'account', account], { input: secret, env: this.env });
  }

  async close() {
    await this.stopKeyring();
    await this.stopBus();
    rmSync(this.#scratch, { recursive: true, force: true });
  }

  #call(method, ...args) {
    execFileSync('gdbus', ['call', '--address', this.address, '--dest', 'org.freedesktop.secrets',
      '--object-path', '/org/freedesktop/secrets', '--method', method, ...args], { env: this.env });
  }
}
