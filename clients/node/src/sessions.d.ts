import type { ProbeEvent, WarningEvent } from './events.js';
import type { HelperProgram } from './helper.js';
import type { Snapshot } from './snapshot.js';

export interface WatchSessionsOptions {
  helper?: string | HelperProgram;
  /** Poll interval in ms, clamped by the helper to 250..60000 (1000). */
  intervalMs?: number;
  excludePids?: number[];
  /** Hosts whose browser tab address is read. */
  tabHosts?: string[];
  /** stop(): how long after SIGTERM SIGKILL follows (2000 ms). */
  killGraceMs?: number;
  signal?: AbortSignal;
}

export interface HelperExit {
  exitCode: number | null;
  signal: NodeJS.Signals | null;
  diagnostics: string[];
}

export class HelperExitError extends Error {
  readonly name: string;
  readonly code: 'ERR_HELPER_EXIT';
  readonly exitCode: number | null;
  readonly signal: NodeJS.Signals | null;
  readonly diagnostics: string[];
}

/**
 * The snapshots as an async iterator. A snapshot comes when the evidence
 * changes, and at least every 5 s. Leaving the loop stops the helper.
 */
export class SessionsWatch implements AsyncIterable<Snapshot>, AsyncDisposable {
  readonly pid: number | undefined;
  readonly exited: Promise<HelperExit>;
  stop(): Promise<HelperExit>;
  [Symbol.asyncIterator](): AsyncIterator<Snapshot>;
  [Symbol.asyncDispose](): Promise<void>;
}

export function watchSessions(options?: WatchSessionsOptions): SessionsWatch;

export interface ProbeOptions {
  helper?: string | HelperProgram;
  /** How long the tap is held, 0..5000 ms (600). */
  holdMs?: number;
  tapName?: string;
  excludePids?: number[];
}

export interface ProbeResult extends ProbeEvent {
  /** The permission warnings that came before the result (macOS 14.4 and later). */
  warnings: WarningEvent[];
}

export function probeSystemAudio(options?: ProbeOptions): Promise<ProbeResult>;
