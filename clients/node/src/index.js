// The desktop application's client of the native layer: the helper's
// commands over its protocol, and loaders of the addons.
export { capture, CaptureSession, CaptureError } from './capture.js';
export { watchSessions, probeSystemAudio, SessionsWatch, HelperExitError } from './sessions.js';
export { OverflowError } from './overflow-error.js';
export {
  FrameDecoder, LineSplitter, ProtocolError, parseEventLine, parseSnapshotLine, TRACKS,
  FRAME_HEADER_BYTES,
} from './protocol.js';
export {
  resolveHelper, resolveProgram, unpackedPath, HelperNotFoundError, HELPER_ENV, HELPER_NAME,
} from './helper.js';
export {
  loadMissionControl, loadNotchPanel, loadKeychainBridge, AddonLoadError, KeychainError,
  binaryArchitectures,
} from './addons.js';
export { encodeWav } from './wav.js';
