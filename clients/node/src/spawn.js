// Starting a helper process.
//
// Every helper started here is remembered until it exits and sent SIGTERM
// when the Node process exits, so an application that quits without
// stopping its recording leaves no helper behind. (A Node process killed
// outright runs no exit handler; `capture` and `sessions` then end because
// their standard input closes.)
import { spawn } from 'node:child_process';

/** @type {Set<import('node:child_process').ChildProcess>} */
const running = new Set();
let exitHookInstalled = false;

function terminateAll() {
  for (const child of running) child.kill('SIGTERM');
}

/**
 * Starts `helper command ...args` with standard input held open, and with
 * descriptor 3 as a pipe when `eventsPipe` is set.
 * @param {{ path: string, args: string[] }} helper
 * @param {string} command
 * @param {string[]} args
 * @param {{ eventsPipe?: boolean, env?: NodeJS.ProcessEnv }} [options]
 */
export function startHelper(helper, command, args, { eventsPipe = false, env } = {}) {
  /** @type {import('node:child_process').StdioOptions} */
  const stdio = eventsPipe ? ['pipe', 'pipe', 'pipe', 'pipe'] : ['pipe', 'pipe', 'pipe'];
  const child = spawn(helper.path, [command, ...helper.args, ...args], { stdio, env });
  if (!exitHookInstalled) {
    process.on('exit', terminateAll);
    exitHookInstalled = true;
  }
  running.add(child);
  child.on('exit', () => running.delete(child));
  child.on('error', () => running.delete(child));
  // A pipe's own error (writing to a helper that has gone fails with EPIPE)
  // must not throw in the application; the helper's exit says more.
  for (const stream of child.stdio) stream?.on('error', () => {});
  return child;
}

/** Keeps the last `limit` lines of standard error. */
export class DiagnosticTail {
  /** @param {number} limit */
  constructor(limit) {
    this.limit = limit;
    /** @type {string[]} */
    this.lines = [];
  }

  /** @param {string[]} lines */
  add(lines) {
    this.lines.push(...lines);
    if (this.lines.length > this.limit) this.lines.splice(0, this.lines.length - this.limit);
  }
}
