// `capture`: a recording by the helper, as a session object.
//
// The contract with the helper: its standard input is held open (its end
// stops the run), frames come on standard output, events on descriptor 3,
// diagnostic lines on standard error. The helper keeps SIGPIPE at its
// default, so a pipe closed before it exits kills it without "stopped" or
// its last frames: this session never closes or pauses a pipe of its own
// accord. Every pipe is read until the helper exits, whatever the consumers
// do; each consumer has its own bounded queue.
import { once } from 'node:events';
import { FrameDecoder, LineSplitter, ProtocolError, parseEventLine } from './protocol.js';
import { resolveHelper } from './helper.js';
import { DiagnosticTail, startHelper } from './spawn.js';
import { FrameQueue, ItemQueue } from './queue.js';

export class CaptureError extends Error {
  /**
   * @param {import('./capture.js').CaptureErrorCode} code
   * @param {string} message
   * @param {{ exitCode?: number | null, signal?: NodeJS.Signals | null, diagnostics?: string[], cause?: unknown }} [details]
   */
  constructor(code, message, details = {}) {
    super(message, details.cause === undefined ? undefined : { cause: details.cause });
    this.name = 'CaptureError';
    this.code = code;
    this.exitCode = details.exitCode ?? null;
    this.signal = details.signal ?? null;
    this.diagnostics = details.diagnostics ?? [];
  }
}

/** @param {import('./capture.js').CaptureOptions} options */
function commandArgs(options) {
  const args = [];
  if (options.rate !== undefined) args.push('--rate', String(options.rate));
  if (options.frameMs !== undefined) args.push('--frame-ms', String(options.frameMs));
  if (options.tracks) args.push('--tracks', options.tracks.join(','));
  for (const pid of options.excludePids ?? []) args.push('--exclude-pid', String(pid));
  if (options.tapName !== undefined) args.push('--tap-name', options.tapName);
  if (options.pauseMicWhenMuted) args.push('--pause-mic-when-muted');
  return args;
}

/** @type {{ maxQueueMs: number, overflow: import('./capture.js').OverflowPolicy, stopGraceMs: number, killGraceMs: number }} */
const DEFAULTS = { maxQueueMs: 10_000, overflow: 'error', stopGraceMs: 5_000, killGraceMs: 2_000 };

export class CaptureSession {
  /** @param {import('./capture.js').CaptureOptions} options */
  constructor(options = {}) {
    this.options = { ...DEFAULTS, ...options };
    this.rate = options.rate ?? 48_000;
    /** @type {import('./capture.js').CaptureState} */
    this.state = 'starting';
    /** @type {Set<FrameQueue>} */
    this.frameConsumers = new Set();
    /** @type {Set<ItemQueue<import('./events.js').CaptureEvent>>} */
    this.eventConsumers = new Set();
    this.diagnostics = new DiagnosticTail(20);
    /** @type {Record<import('./protocol.js').TrackName, number | null>} */
    this.lastPtsNs = { mic: null, system: null };
    this.sawStopped = false;
    /** @type {string | null} */
    this.errorMessage = null;
    /** @type {ProtocolError | null} the first break of either stream */
    this.protocolError = null;
    /** @type {ProtocolError | null} */
    this.eventsError = null;
    this.eventLineNumber = 0;
    /** @type {ProtocolError | null} */
    this.framesError = null;
    /** @type {'stdin' | 'SIGTERM' | 'SIGKILL' | null} */
    this.escalation = null;
    /** @type {Promise<import('./capture.js').StopResult> | null} */
    this.stopping = null;
    /** @type {(() => void) | null} */
    this.onAbort = null;

    /** @type {(value: import('./events.js').ReadyEvent) => void} */
    let resolveReady = () => {};
    /** @type {(error: Error) => void} */
    let rejectReady = () => {};
    this.ready = new Promise((resolve, reject) => {
      resolveReady = resolve;
      rejectReady = reject;
    });
    this.ready.catch(() => {}); // a caller that never awaits it sees no unhandled rejection
    this.settleReady = { resolve: resolveReady, reject: rejectReady, done: false };

    this.exited = this.start();
  }

  /** @returns {Promise<import('./capture.js').StopResult>} */
  async start() {
    let child;
    try {
      child = startHelper(resolveHelper(this.options.helper), 'capture', [
        ...commandArgs(this.options),
        ...(this.options.extraArgs ?? []),
      ], { eventsPipe: true, env: this.options.env });
    } catch (error) {
      return this.failedToStart(error);
    }
    this.child = child;
    this.watchAbort();
    const spawned = once(child, 'spawn').then(() => true, (error) => error);
    const [stdout, stderr, events] = [child.stdout, child.stderr, child.stdio[3]];
    const decoder = new FrameDecoder();
    const eventLines = new LineSplitter();
    const diagLines = new LineSplitter();
    /** @type {import('node:stream').Readable} */ (stdout).on('data', (chunk) => this.onFrameBytes(decoder, chunk));
    /** @type {import('node:stream').Readable} */ (events).on('data', (chunk) => this.onEventLines(eventLines.push(chunk)));
    /** @type {import('node:stream').Readable} */ (stderr).on('data', (chunk) => this.diagnostics.add(diagLines.push(chunk)));
    const started = await spawned;
    if (started !== true) return this.failedToStart(started);
    /** @type {[number | null, NodeJS.Signals | null]} */
    const [code, signal] = await new Promise((resolve) => {
      child.on('close', (exitCode, exitSignal) => resolve([exitCode, exitSignal]));
    });
    this.onFrameEnd(decoder);
    this.onEventLines(eventLines.end());
    this.diagnostics.add(diagLines.end());
    return this.exitedWith(code, signal);
  }

  watchAbort() {
    const signal = this.options.signal;
    if (!signal) return;
    this.onAbort = () => {
      this.rejectReady(new CaptureError('aborted', 'the capture was aborted', { cause: signal.reason }));
      // After the constructor: stop() hands out `exited`, which it has not set yet.
      queueMicrotask(() => void this.stop());
    };
    if (signal.aborted) this.onAbort();
    else signal.addEventListener('abort', this.onAbort, { once: true });
  }

  /** @param {unknown} error */
  failedToStart(error) {
    const message = error instanceof Error ? error.message : String(error);
    const failure = new CaptureError('spawn-failed', message, { cause: error });
    this.rejectReady(failure);
    this.endConsumers(failure);
    this.state = 'exited';
    /** @type {import('./capture.js').StopResult} */
    const result = {
      cause: 'spawn-failed', exitCode: null, signal: null, stopped: false,
      lastPtsNs: { ...this.lastPtsNs }, diagnostics: [message], error: failure,
    };
    return result;
  }

  /** @param {FrameDecoder} decoder @param {Buffer} chunk */
  onFrameBytes(decoder, chunk) {
    if (this.framesError) return; // the rest of a broken stream is read and dropped
    let frames;
    try {
      frames = decoder.push(chunk);
    } catch (error) {
      this.onProtocolError(/** @type {ProtocolError} */ (error));
      return;
    }
    for (const frame of frames) {
      this.lastPtsNs[frame.track] = frame.ptsNs;
      for (const consumer of this.frameConsumers) consumer.push(frame);
    }
  }

  /** @param {FrameDecoder} decoder */
  onFrameEnd(decoder) {
    if (this.framesError) return;
    try {
      decoder.end();
      for (const consumer of this.frameConsumers) consumer.close();
    } catch (error) {
      this.onProtocolError(/** @type {ProtocolError} */ (error));
    }
  }

  /** @param {ProtocolError} error */
  onProtocolError(error) {
    this.framesError = error;
    this.protocolError ??= error;
    for (const consumer of this.frameConsumers) consumer.fail(error);
  }

  /** @param {string[]} lines */
  onEventLines(lines) {
    for (const line of lines) {
      if (this.eventsError) return; // the rest of a broken stream is read and dropped
      if (line === '') continue;
      let event;
      try {
        event = parseEventLine(line, ++this.eventLineNumber);
      } catch (error) {
        this.eventsError = /** @type {ProtocolError} */ (error);
        this.protocolError ??= this.eventsError;
        for (const consumer of this.eventConsumers) consumer.fail(this.eventsError);
        return;
      }
      this.onEvent(event);
    }
  }

  /** @param {import('./events.js').CaptureEvent} event */
  onEvent(event) {
    switch (event.ev) {
      case 'ready':
        if (this.state === 'starting' || this.state === 'awaiting-permission') this.state = 'ready';
        this.settleReadyWith(event);
        break;
      case 'warning':
        if (event.code === 'permission-prompt' && event.track === 'mic' && this.state === 'starting') {
          this.state = 'awaiting-permission';
        } else if (event.code === 'permission-resolved' && this.state === 'awaiting-permission') {
          this.state = 'starting';
        }
        break;
      case 'error':
        this.errorMessage = event.message;
        this.rejectReady(new CaptureError('helper-error', event.message, {
          diagnostics: this.diagnostics.lines.slice(),
        }));
        break;
      case 'stopped':
        this.sawStopped = true;
        break;
      default:
        break;
    }
    for (const consumer of this.eventConsumers) consumer.push(event);
  }

  /** @param {import('./events.js').ReadyEvent} event */
  settleReadyWith(event) {
    if (this.settleReady.done) return;
    this.settleReady.done = true;
    this.settleReady.resolve(event);
  }

  /** @param {Error} error */
  rejectReady(error) {
    if (this.settleReady.done) return;
    this.settleReady.done = true;
    this.settleReady.reject(error);
  }

  /** @param {number | null} code @param {NodeJS.Signals | null} signal */
  exitedWith(code, signal) {
    this.state = 'exited';
    clearTimeout(this.escalationTimer);
    if (this.onAbort) this.options.signal?.removeEventListener('abort', this.onAbort);
    const cause = this.exitCause(code, signal);
    this.rejectReady(new CaptureError('exited-before-ready', this.earlyExitMessage(code, signal), {
      exitCode: code, signal, diagnostics: this.diagnostics.lines.slice(),
    }));
    this.endConsumers(null);
    /** @type {import('./capture.js').StopResult} */
    const result = {
      cause, exitCode: code, signal, stopped: this.sawStopped,
      lastPtsNs: { ...this.lastPtsNs }, diagnostics: this.diagnostics.lines.slice(),
    };
    if (this.protocolError) result.error = this.protocolError;
    return result;
  }

  /** @param {number | null} code @param {NodeJS.Signals | null} signal */
  exitCause(code, signal) {
    if (signal === 'SIGKILL' && this.escalation === 'SIGKILL') return 'killed';
    if (signal) return this.escalation === 'SIGTERM' && signal === 'SIGTERM' ? 'terminated' : 'signal';
    if (code === 0 && this.sawStopped) return 'stopped';
    if (code === 1 && this.errorMessage !== null) return 'error';
    if (code === 64) return 'usage';
    return 'exited';
  }

  /** @param {number | null} code @param {NodeJS.Signals | null} signal */
  earlyExitMessage(code, signal) {
    const how = signal ? `signal ${signal}` : `status ${code}`;
    const said = this.diagnostics.lines.filter((line) => line !== '').slice(-10).join('\n');
    return `the helper exited with ${how} before "ready"${said ? `:\n${said}` : ''}`;
  }

  /** @param {Error | null} error */
  endConsumers(error) {
    for (const consumer of [...this.frameConsumers]) error ? consumer.fail(error) : consumer.close();
    for (const consumer of [...this.eventConsumers]) error ? consumer.fail(error) : consumer.close();
  }

  /**
   * @param {{ maxQueueMs?: number, overflow?: 'error' | 'drop-oldest' }} [options]
   * @returns {AsyncIterableIterator<import('./protocol.js').Frame>}
   */
  frames({ maxQueueMs = this.options.maxQueueMs, overflow = this.options.overflow } = {}) {
    const queue = new FrameQueue({
      rate: this.rate, maxQueueMs, overflow,
      onOverflow: (event) => this.onEvent(event),
      onDetach: (q) => this.frameConsumers.delete(/** @type {FrameQueue} */ (q)),
    });
    if (this.state === 'exited') queue.close();
    else this.frameConsumers.add(queue);
    return /** @type {AsyncIterableIterator<import('./protocol.js').Frame>} */ (/** @type {unknown} */ (queue));
  }

  /** @returns {AsyncIterableIterator<import('./events.js').CaptureEvent>} */
  events() {
    /** @type {ItemQueue<import('./events.js').CaptureEvent>} */
    const queue = new ItemQueue((q) => this.eventConsumers.delete(q));
    if (this.state === 'exited') queue.close();
    else this.eventConsumers.add(queue);
    return /** @type {AsyncIterableIterator<import('./events.js').CaptureEvent>} */ (/** @type {unknown} */ (queue));
  }

  /**
   * Ends standard input (the helper's orderly stop), keeps reading every
   * pipe, sends SIGTERM if the helper has not exited after `stopGraceMs`,
   * and SIGKILL after `killGraceMs` more. Resolves with how the run ended;
   * every call returns the same promise.
   * @returns {Promise<import('./capture.js').StopResult>}
   */
  stop() {
    if (this.stopping) return this.stopping;
    if (this.state !== 'exited') this.state = 'stopping';
    const child = this.child;
    if (child && child.exitCode === null && child.signalCode === null) {
      this.escalation = 'stdin';
      child.stdin?.end();
      this.escalationTimer = setTimeout(() => {
        this.escalation = 'SIGTERM';
        child.kill('SIGTERM');
        this.escalationTimer = setTimeout(() => {
          this.escalation = 'SIGKILL';
          child.kill('SIGKILL');
        }, this.options.killGraceMs);
      }, this.options.stopGraceMs);
    }
    this.stopping = this.exited;
    return this.stopping;
  }

  /** The helper's process id (undefined until it was started). */
  get pid() {
    return this.child?.pid;
  }

  async [Symbol.asyncDispose]() {
    await this.stop();
  }
}

/** @param {import('./capture.js').CaptureOptions} [options] */
export function capture(options = {}) {
  return new CaptureSession(options);
}
