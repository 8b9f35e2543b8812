import type { HelperEvent } from './events.js';
import type { Snapshot } from './snapshot.js';

export type TrackName = 'mic' | 'system';

/** One frame of the `capture` frame stream. */
export interface Frame {
  track: TrackName;
  /** The frame holds inserted silence (a gap the helper filled). */
  silenceFill: boolean;
  /** Time of the first sample, in ns since the capture's start (both tracks share it). */
  ptsNs: number;
  /** Sample frames (samples per channel). */
  nframes: number;
  /** 1 for mic, 2 for system. */
  channels: 1 | 2;
  /** nframes x channels samples, interleaved, in an array of their own. */
  samples: Float32Array;
}

export type ProtocolErrorCode =
  | 'bad-magic'
  | 'unknown-track'
  | 'bad-flags'
  | 'bad-reserved'
  | 'bad-length'
  | 'length-changed'
  | 'pts-out-of-range'
  | 'truncated'
  | 'bad-json'
  | 'bad-event'
  | 'bad-snapshot';

export class ProtocolError extends Error {
  constructor(code: ProtocolErrorCode, message: string, offset: number);
  readonly name: string;
  readonly code: ProtocolErrorCode;
  /** Byte offset of the frame that broke the format (a line number for lines). */
  readonly offset: number;
}

export const FRAME_HEADER_BYTES: 20;
export const MAX_FRAME_SAMPLES: 19200;
export const TRACKS: ReadonlyArray<{
  readonly code: 0 | 1;
  readonly name: TrackName;
  readonly channels: 1 | 2;
}>;

export class FrameDecoder {
  constructor();
  /** Frames the chunk completes, in stream order; throws the stream's ProtocolError. */
  push(chunk: Uint8Array): Frame[];
  /** Throws a 'truncated' ProtocolError when the stream ended inside a frame. */
  end(): void;
  /** The error that ended the stream, if any. */
  readonly error: ProtocolError | null;
  /** Samples per frame, once the first header is read. */
  readonly frameSamples: number | null;
}

export class LineSplitter {
  constructor();
  push(chunk: Uint8Array): string[];
  end(): string[];
}

export function parseEventLine(line: string, lineNumber?: number): HelperEvent;
export function parseSnapshotLine(line: string, lineNumber?: number): Snapshot;
