import type { CaptureEvent, ReadyEvent } from './events.js';
import type { HelperProgram } from './helper.js';
import type { Frame, ProtocolError, TrackName } from './protocol.js';

export interface CaptureOptions {
  /** The helper: a path, or a program with its words (see testing.simHelper()). */
  helper?: string | HelperProgram;
  /** Target rate in Hz, 8000 to 192000 (48000). */
  rate?: number;
  /** Frame length in ms, 1 to 100 (10). */
  frameMs?: number;
  /** Tracks to record (both). */
  tracks?: TrackName[];
  /** Processes whose audio the system track leaves out (the helper always leaves itself out). */
  excludePids?: number[];
  /** Name of the system-audio tap ("System Audio"). */
  tapName?: string;
  /** Record silence on the mic track while the meeting application is muted. */
  pauseMicWhenMuted?: boolean;
  /** Further words for the helper's command line. */
  extraArgs?: string[];
  /** The helper's environment (this process's by default). */
  env?: NodeJS.ProcessEnv;
  /** Default bound of each frames() consumer's queue, in ms of audio per track (10000). */
  maxQueueMs?: number;
  /** Default overflow policy of frames() consumers ('error'). */
  overflow?: OverflowPolicy;
  /** stop(): how long after the end of standard input SIGTERM follows (5000 ms). */
  stopGraceMs?: number;
  /** stop(): how long after SIGTERM SIGKILL follows (2000 ms). */
  killGraceMs?: number;
  /** Aborting stops the capture (and rejects `ready` if it had not come). */
  signal?: AbortSignal;
}

/**
 * 'error': the iterator ends with an OverflowError (code ERR_CONSUMER_OVERFLOW).
 * 'drop-oldest': the oldest frames are dropped and an "overflow" event names them.
 */
export type OverflowPolicy = 'error' | 'drop-oldest';

export type CaptureState = 'starting' | 'awaiting-permission' | 'ready' | 'stopping' | 'exited';

export type ExitCause =
  /** "stopped" came and the helper exited with 0: an orderly stop. */
  | 'stopped'
  /** "error" came (no source came up) and the helper exited with 1. */
  | 'error'
  /** A usage error: the helper exited with 64 (see `diagnostics`). */
  | 'usage'
  /** stop() had to send SIGTERM and the helper died of it. */
  | 'terminated'
  /** stop() had to send SIGKILL. */
  | 'killed'
  /** The helper died of a signal this client did not send. */
  | 'signal'
  /** Any other exit. */
  | 'exited'
  /** The helper could not be started. */
  | 'spawn-failed';

export interface StopResult {
  cause: ExitCause;
  exitCode: number | null;
  signal: NodeJS.Signals | null;
  /** Whether the "stopped" event came. */
  stopped: boolean;
  /** The pts of the last frame received per track (null: none). */
  lastPtsNs: Record<TrackName, number | null>;
  /** The helper's last diagnostic lines (standard error). */
  diagnostics: string[];
  /** What broke the stream, or why the helper could not start. */
  error?: ProtocolError | CaptureError;
}

export type CaptureErrorCode = 'spawn-failed' | 'helper-error' | 'exited-before-ready' | 'aborted';

export class CaptureError extends Error {
  readonly name: string;
  readonly code: CaptureErrorCode;
  readonly exitCode: number | null;
  readonly signal: NodeJS.Signals | null;
  readonly diagnostics: string[];
}

export class CaptureSession implements AsyncDisposable {
  /** Resolves with "ready"; rejects with a CaptureError on "error", an early exit or abort. */
  readonly ready: Promise<ReadyEvent>;
  readonly state: CaptureState;
  /** Resolves when the helper has exited and every pipe was read to its end. */
  readonly exited: Promise<StopResult>;
  readonly pid: number | undefined;
  /** A new consumer of the frames from now on, with its own bounded queue. */
  frames(options?: { maxQueueMs?: number; overflow?: OverflowPolicy }): AsyncIterableIterator<Frame>;
  /** A new consumer of the events from now on. */
  events(): AsyncIterableIterator<CaptureEvent>;
  /** Idempotent: ends standard input, drains, SIGTERM, then SIGKILL; resolves with how it ended. */
  stop(): Promise<StopResult>;
  [Symbol.asyncDispose](): Promise<void>;
}

export function capture(options?: CaptureOptions): CaptureSession;
