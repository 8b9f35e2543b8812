// The events of `capture` (descriptor 3) and of `probe-system-audio`, and
// the events this client adds ("overflow"), as one discriminated union on
// `ev`. Warnings are a union on `code`. Keys the helper adds later are kept
// on the objects as they came.
import type { TrackName } from './protocol.js';

export interface ReadyEvent {
  ev: 'ready';
  /** The capture rate in Hz (the --rate option, truncated). */
  rate: number;
  /** The microphone's device name; empty when the microphone is not usable. */
  micDevice: string;
  /** The system-audio tap's name; empty when system audio is not usable. */
  systemDevice: string;
}

export interface HeartbeatEvent {
  ev: 'heartbeat';
  /** Absolute monotonic ns of the helper's clock (not relative to the frames' origin). */
  ts: bigint;
}

export interface TrackLevel {
  rms: number;
  measurable: boolean;
}

export interface LevelsEvent {
  ev: 'levels';
  tracks: Partial<Record<TrackName, TrackLevel>>;
}

export interface SourceUnavailableEvent {
  ev: 'source-unavailable';
  track: TrackName;
  message: string;
}

export interface SourceRecoveredEvent {
  ev: 'source-recovered';
  track: TrackName;
  message: string;
}

export interface DeviceChangedEvent {
  ev: 'device-changed';
  track: 'mic';
  device: string;
  reason: 'follow-default' | 'reconnect';
}

interface WarningBase<Code extends string> {
  ev: 'warning';
  code: Code;
  message: string;
}

export interface PermissionPromptWarning extends WarningBase<'permission-prompt'> {
  track: TrackName;
}
export interface PermissionResolvedWarning extends WarningBase<'permission-resolved'> {
  track: TrackName;
  /** Present for the microphone, and in the probe's events. */
  granted?: boolean;
}
export type MicrophoneDeniedWarning = WarningBase<'microphone-denied'>;
export type MicrophoneLateWarning = WarningBase<'microphone-late'>;
export type MicrophonePermissionNotPersistedWarning =
  WarningBase<'microphone-permission-not-persisted'>;
export type MicMutedWarning = WarningBase<'mic-muted'>;
export type MicUnmutedWarning = WarningBase<'mic-unmuted'>;
export type SystemAudioUnsupportedWarning = WarningBase<'system-audio-unsupported'>;
export type SystemAudioDeniedWarning = WarningBase<'system-audio-denied'>;
export type SystemAudioUnavailableWarning = WarningBase<'system-audio-unavailable'>;
/** The helper could not deliver frames (its reader was too slow) and dropped them whole. */
export interface FramesDroppedWarning extends WarningBase<'frames-dropped'> {
  [key: string]: unknown;
  track?: TrackName;
  tracks?: TrackName[];
  frames?: number;
  firstPtsNs?: number;
  lastPtsNs?: number;
}

export type WarningCode =
  | 'permission-prompt'
  | 'permission-resolved'
  | 'microphone-denied'
  | 'microphone-late'
  | 'microphone-permission-not-persisted'
  | 'mic-muted'
  | 'mic-unmuted'
  | 'system-audio-unsupported'
  | 'system-audio-denied'
  | 'system-audio-unavailable'
  | 'frames-dropped';

export type WarningEvent =
  | PermissionPromptWarning
  | PermissionResolvedWarning
  | MicrophoneDeniedWarning
  | MicrophoneLateWarning
  | MicrophonePermissionNotPersistedWarning
  | MicMutedWarning
  | MicUnmutedWarning
  | SystemAudioUnsupportedWarning
  | SystemAudioDeniedWarning
  | SystemAudioUnavailableWarning
  | FramesDroppedWarning;

/** Neither source came up; the helper exits with status 1. */
export interface ErrorEvent {
  ev: 'error';
  message: string;
}

/** The last event of an orderly stop (exit status 0). */
export interface StoppedEvent {
  ev: 'stopped';
}

/** The closing event of `probe-system-audio`. */
export interface ProbeEvent {
  ev: 'probe';
  systemAudio: 'granted' | 'unsupported' | 'denied' | 'unavailable';
  code: 'ok' | 'system-audio-unsupported' | 'system-audio-denied' | 'system-audio-unavailable';
  message: string;
  /** I/O cycles seen during the hold (not audio frames). */
  frames: number;
}

/** An event type this client does not know, as the helper wrote it. */
export interface UnknownEvent {
  ev: 'unknown';
  type: string;
  raw: Record<string, unknown>;
}

/** Added by this client: a frames consumer fell behind and lost these frames. */
export interface OverflowEvent {
  ev: 'overflow';
  track: TrackName;
  frames: number;
  firstPtsNs: number;
  lastPtsNs: number;
}

/** What the helper writes. */
export type HelperEvent =
  | ReadyEvent
  | HeartbeatEvent
  | LevelsEvent
  | SourceUnavailableEvent
  | SourceRecoveredEvent
  | DeviceChangedEvent
  | WarningEvent
  | ErrorEvent
  | StoppedEvent
  | ProbeEvent
  | UnknownEvent;

/** What a capture session's events() yields. */
export type CaptureEvent = HelperEvent | OverflowEvent;
