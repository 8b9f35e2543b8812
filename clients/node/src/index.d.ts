export { capture, CaptureSession, CaptureError } from './capture.js';
export type {
  CaptureOptions, CaptureState, CaptureErrorCode, ExitCause, OverflowPolicy, StopResult,
} from './capture.js';
export { watchSessions, probeSystemAudio, SessionsWatch, HelperExitError } from './sessions.js';
export type { WatchSessionsOptions, ProbeOptions, ProbeResult, HelperExit } from './sessions.js';
export { OverflowError } from './overflow-error.js';
export {
  FrameDecoder, LineSplitter, ProtocolError, parseEventLine, parseSnapshotLine, TRACKS,
  FRAME_HEADER_BYTES,
} from './protocol.js';
export type { Frame, ProtocolErrorCode, TrackName } from './protocol.js';
export type * from './events.js';
export type * from './snapshot.js';
export {
  resolveHelper, resolveProgram, unpackedPath, HelperNotFoundError, HELPER_ENV, HELPER_NAME,
} from './helper.js';
export type { HelperProgram } from './helper.js';
export {
  loadMissionControl, loadNotchPanel, loadKeychainBridge, AddonLoadError, KeychainError,
  binaryArchitectures,
} from './addons.js';
export type {
  AddonOptions, KeychainBridge, KeychainErrorCode, MissionControl, MissionControlStartResult,
  NotchPanel, NonactivatingResult, ScreenMetrics,
} from './addons.js';
export { encodeWav } from './wav.js';
