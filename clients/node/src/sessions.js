// `sessions` (a snapshot per line while a call may be under way) and
// `probe-system-audio` (one result), over the helper's standard output.
import { resolveHelper } from './helper.js';
import { DiagnosticTail, startHelper } from './spawn.js';
import { LineSplitter, parseEventLine, parseSnapshotLine } from './protocol.js';
import { ItemQueue } from './queue.js';

export class HelperExitError extends Error {
  /**
   * @param {string} message
   * @param {number | null} exitCode
   * @param {NodeJS.Signals | null} signal
   * @param {string[]} diagnostics
   */
  constructor(message, exitCode, signal, diagnostics) {
    super(message);
    this.name = 'HelperExitError';
    this.code = 'ERR_HELPER_EXIT';
    this.exitCode = exitCode;
    this.signal = signal;
    this.diagnostics = diagnostics;
  }
}

/**
 * Runs a helper command whose output is JSON lines on standard output;
 * `onLine` sees each line. Resolves with the exit once every pipe is read.
 * @param {import('./helper.js').HelperProgram | string | undefined} helper
 * @param {string} command
 * @param {string[]} args
 * @param {(line: string) => void} onLine
 */
function runLines(helper, command, args, onLine) {
  const child = startHelper(resolveHelper(helper), command, args);
  const diagnostics = new DiagnosticTail(20);
  const out = new LineSplitter();
  const err = new LineSplitter();
  const each = (/** @type {string[]} */ lines) => lines.forEach((line) => line && onLine(line));
  child.stdout?.on('data', (chunk) => each(out.push(chunk)));
  child.stderr?.on('data', (chunk) => diagnostics.add(err.push(chunk)));
  /** @type {Promise<import('./sessions.js').HelperExit>} */
  const exited = new Promise((resolve, reject) => {
    // An error before the helper ran is a failed start; later ones are the
    // pipes' (see startHelper) and the exit tells what happened.
    child.on('error', (error) => {
      if (child.pid === undefined) {
        reject(new HelperExitError(`cannot start the helper: ${error.message}`, null, null, []));
      }
    });
    child.on('close', (exitCode, signal) => {
      each(out.end());
      diagnostics.add(err.end());
      resolve({ exitCode, signal, diagnostics: diagnostics.lines.slice() });
    });
  });
  return { child, exited };
}

/** @param {import('./sessions.js').WatchSessionsOptions} options */
function sessionsArgs(options) {
  const args = [];
  if (options.intervalMs !== undefined) args.push('--interval', String(options.intervalMs));
  for (const pid of options.excludePids ?? []) args.push('--exclude-pid', String(pid));
  for (const host of options.tabHosts ?? []) args.push('--tab-host', host);
  return args;
}

export class SessionsWatch {
  /** @param {import('./sessions.js').WatchSessionsOptions} options */
  constructor(options) {
    /** @type {ItemQueue<import('./snapshot.js').Snapshot>} */
    this.queue = new ItemQueue(() => void this.stop());
    const { child, exited } = runLines(options.helper, 'sessions', sessionsArgs(options),
      (line) => {
        try {
          this.queue.push(parseSnapshotLine(line));
        } catch (error) {
          this.queue.fail(/** @type {Error} */ (error));
        }
      });
    this.child = child;
    this.killGraceMs = options.killGraceMs ?? 2_000;
    this.exited = exited.then((exit) => {
      clearTimeout(this.killTimer);
      const stoppedByUs = this.stopRequested && exit.signal === null && exit.exitCode === 0;
      if (!stoppedByUs && !this.stopRequested) {
        this.queue.fail(new HelperExitError(
          `sessions exited with ${exit.signal ?? exit.exitCode}`, exit.exitCode, exit.signal,
          exit.diagnostics));
      }
      this.queue.close();
      return exit;
    }, (error) => {
      this.queue.fail(error);
      throw error;
    });
    this.exited.catch(() => {});
    this.stopRequested = false;
    const signal = options.signal;
    if (signal) {
      if (signal.aborted) void this.stop();
      else signal.addEventListener('abort', () => void this.stop(), { once: true });
    }
  }

  /** SIGTERM (the command's stop), SIGKILL after a grace; resolves with the exit. */
  stop() {
    if (!this.stopRequested) {
      this.stopRequested = true;
      if (this.child.exitCode === null && this.child.signalCode === null) {
        this.child.kill('SIGTERM');
        this.killTimer = setTimeout(() => this.child.kill('SIGKILL'), this.killGraceMs);
      }
      this.queue.close();
    }
    return this.exited;
  }

  get pid() {
    return this.child.pid;
  }

  [Symbol.asyncIterator]() {
    return this.queue;
  }

  async [Symbol.asyncDispose]() {
    await this.stop();
  }
}

/** @param {import('./sessions.js').WatchSessionsOptions} [options] */
export function watchSessions(options = {}) {
  return new SessionsWatch(options);
}

/**
 * @param {import('./sessions.js').ProbeOptions} [options]
 * @returns {Promise<import('./sessions.js').ProbeResult>}
 */
export async function probeSystemAudio(options = {}) {
  const args = [];
  if (options.holdMs !== undefined) args.push('--hold-ms', String(options.holdMs));
  if (options.tapName !== undefined) args.push('--tap-name', options.tapName);
  for (const pid of options.excludePids ?? []) args.push('--exclude-pid', String(pid));
  /** @type {import('./events.js').HelperEvent[]} */
  const events = [];
  /** @type {Error | null} */
  let broken = null;
  const { exited } = runLines(options.helper, 'probe-system-audio', args, (line) => {
    try {
      if (!broken) events.push(parseEventLine(line, events.length + 1));
    } catch (error) {
      broken = /** @type {Error} */ (error);
    }
  });
  const exit = await exited;
  if (broken) throw broken;
  const result = events.find((event) => event.ev === 'probe');
  if (exit.exitCode !== 0 || !result || result.ev !== 'probe') {
    throw new HelperExitError(
      `probe-system-audio ended with ${exit.signal ?? exit.exitCode} and no result`,
      exit.exitCode, exit.signal, exit.diagnostics);
  }
  const warnings = events.filter((event) => event.ev === 'warning');
  return { ...result, warnings: /** @type {import('./events.js').WarningEvent[]} */ (warnings) };
}
