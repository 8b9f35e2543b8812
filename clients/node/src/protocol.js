// The helper's wire formats, read from outside: the binary frame stream of
// `capture` (standard output) and the JSON lines of its events, of the
// `sessions` snapshots and of the probe.
//
// Every reader here is strict: the first byte that breaks the format ends
// the stream with a ProtocolError naming what broke and where, and nothing
// after it is read as data. A reader never guesses where the next frame
// starts.

/** @typedef {import('./protocol.js').Frame} Frame */

export const FRAME_HEADER_BYTES = 20;
const MAGIC = [0x4f, 0x41, 0x46, 0x31]; // "OAF1"
/** Track codes of the frame header: name and channel count. */
export const TRACKS = Object.freeze([
  Object.freeze({ code: 0, name: 'mic', channels: 1 }),
  Object.freeze({ code: 1, name: 'system', channels: 2 }),
]);
// The longest frame a helper can be asked for: 100 ms at 192 kHz.
export const MAX_FRAME_SAMPLES = 19200;
const LITTLE_ENDIAN = new Uint8Array(new Uint16Array([1]).buffer)[0] === 1;

export class ProtocolError extends Error {
  /**
   * @param {import('./protocol.js').ProtocolErrorCode} code
   * @param {string} message
   * @param {number} offset
   */
  constructor(code, message, offset) {
    super(`${message} (at byte ${offset})`);
    this.name = 'ProtocolError';
    this.code = code;
    this.offset = offset;
  }
}

/**
 * Cuts the frame stream, fed in chunks split anywhere, into frames. Each
 * frame's samples are copied into a Float32Array of their own (aligned, and
 * independent of the chunk it came in).
 */
export class FrameDecoder {
  constructor() {
    this.header = new Uint8Array(FRAME_HEADER_BYTES);
    this.headerFill = 0;
    /** @type {Frame | null} */
    this.current = null; // the frame whose samples are being read
    /** @type {Uint8Array | null} */
    this.currentBytes = null;
    this.currentFill = 0;
    this.offset = 0; // stream offset of the next byte fed
    this.frameStart = 0;
    /** @type {number | null} */
    this.frameSamples = null;
    /** @type {ProtocolError | null} */
    this.error = null;
  }

  /**
   * Reads what the chunk completes; returns the finished frames in stream
   * order. Throws the stream's ProtocolError (now and on every later call).
   * @param {Uint8Array} chunk
   * @returns {Frame[]}
   */
  push(chunk) {
    if (this.error) throw this.error;
    /** @type {Frame[]} */
    const frames = [];
    let at = 0;
    try {
      while (at < chunk.length) {
        if (!this.current) at = this.readHeader(chunk, at);
        if (!this.current) break;
        at = this.readSamples(chunk, at, frames);
      }
    } finally {
      this.offset += at;
    }
    return frames;
  }

  /** The stream has ended: a frame cut short is a truncated stream. */
  end() {
    if (this.error) throw this.error;
    if (this.current || this.headerFill > 0) {
      this.fail('truncated', 'the stream ends inside a frame', this.frameStart);
    }
  }

  /** @param {Uint8Array} chunk @param {number} at */
  readHeader(chunk, at) {
    this.frameStart = this.offset + at - this.headerFill;
    if (this.headerFill === 0 && chunk.length - at >= FRAME_HEADER_BYTES) {
      this.startFrame(chunk, at);
      return at + FRAME_HEADER_BYTES;
    }
    const n = Math.min(FRAME_HEADER_BYTES - this.headerFill, chunk.length - at);
    this.header.set(chunk.subarray(at, at + n), this.headerFill);
    this.headerFill += n;
    if (this.headerFill === FRAME_HEADER_BYTES) {
      this.headerFill = 0;
      this.startFrame(this.header, 0);
    }
    return at + n;
  }

  /** @param {Uint8Array} h @param {number} p */
  startFrame(h, p) {
    const where = this.frameStart;
    for (let i = 0; i < 4; i++) {
      if (h[p + i] !== MAGIC[i]) this.fail('bad-magic', 'a frame does not start with "OAF1"', where);
    }
    const track = TRACKS[h[p + 4]];
    if (!track) this.fail('unknown-track', `unknown track code ${h[p + 4]}`, where);
    if ((h[p + 5] & ~1) !== 0) this.fail('bad-flags', `unknown flag bits ${h[p + 5]}`, where);
    if (h[p + 6] !== 0 || h[p + 7] !== 0) {
      this.fail('bad-reserved', 'the reserved bytes are not zero', where);
    }
    const ptsLow = u32(h, p + 8);
    const ptsHigh = u32(h, p + 12);
    // 2^53 ns is 104 days: a larger pts is no timeline of a capture.
    if (ptsHigh >= 0x200000) this.fail('pts-out-of-range', 'pts beyond 2^53 ns', where);
    const nframes = u32(h, p + 16);
    if (nframes < 1 || nframes > MAX_FRAME_SAMPLES) {
      this.fail('bad-length', `a frame of ${nframes} samples`, where);
    }
    if (this.frameSamples !== null && nframes !== this.frameSamples) {
      this.fail('length-changed', `a frame of ${nframes} samples after ${this.frameSamples}`, where);
    }
    this.frameSamples = nframes;
    const samples = new Float32Array(nframes * track.channels);
    this.current = {
      track: /** @type {'mic' | 'system'} */ (track.name),
      silenceFill: (h[p + 5] & 1) === 1,
      ptsNs: ptsHigh * 0x100000000 + ptsLow,
      nframes,
      channels: track.channels,
      samples,
    };
    this.currentBytes = new Uint8Array(samples.buffer);
    this.currentFill = 0;
  }

  /** @param {Uint8Array} chunk @param {number} at @param {Frame[]} frames */
  readSamples(chunk, at, frames) {
    const bytes = /** @type {Uint8Array} */ (this.currentBytes);
    const n = Math.min(bytes.length - this.currentFill, chunk.length - at);
    bytes.set(chunk.subarray(at, at + n), this.currentFill);
    this.currentFill += n;
    if (this.currentFill === bytes.length) {
      const frame = /** @type {Frame} */ (this.current);
      if (!LITTLE_ENDIAN) swapFloats(bytes);
      frames.push(frame);
      this.current = null;
      this.currentBytes = null;
    }
    return at + n;
  }

  /**
   * @param {import('./protocol.js').ProtocolErrorCode} code
   * @param {string} message
   * @param {number} offset
   * @returns {never}
   */
  fail(code, message, offset) {
    this.error = new ProtocolError(code, message, offset);
    throw this.error;
  }
}

/** @param {Uint8Array} b @param {number} p */
function u32(b, p) {
  return (b[p] | (b[p + 1] << 8) | (b[p + 2] << 16) | (b[p + 3] << 24)) >>> 0;
}

/** @param {Uint8Array} bytes */
function swapFloats(bytes) {
  for (let i = 0; i < bytes.length; i += 4) {
    const [a, b] = [bytes[i], bytes[i + 1]];
    bytes[i] = bytes[i + 3];
    bytes[i + 1] = bytes[i + 2];
    bytes[i + 2] = b;
    bytes[i + 3] = a;
  }
}

/**
 * Cuts a UTF-8 byte stream into lines (without their line breaks); a
 * character split across chunks is put back together.
 */
export class LineSplitter {
  constructor() {
    this.decoder = new TextDecoder('utf-8');
    this.rest = '';
  }

  /** @param {Uint8Array} chunk @returns {string[]} */
  push(chunk) {
    const text = this.rest + this.decoder.decode(chunk, { stream: true });
    const lines = text.split('\n');
    this.rest = /** @type {string} */ (lines.pop());
    return lines;
  }

  /** The text after the last line break (a last line without one). */
  end() {
    const last = this.rest + this.decoder.decode();
    this.rest = '';
    return last === '' ? [] : [last];
  }
}

/**
 * @param {string} line
 * @param {number} lineNumber
 * @returns {Record<string, unknown>}
 */
function parseObject(line, lineNumber) {
  let value;
  try {
    value = JSON.parse(line);
  } catch {
    throw new ProtocolError('bad-json', `line ${lineNumber} is not JSON`, lineNumber);
  }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) {
    throw new ProtocolError('bad-json', `line ${lineNumber} is not a JSON object`, lineNumber);
  }
  return value;
}

const KNOWN_EVENTS = new Set([
  'ready', 'heartbeat', 'levels', 'source-unavailable', 'source-recovered', 'device-changed',
  'warning', 'error', 'stopped', 'probe',
]);

/**
 * One event line of `capture` or `probe-system-audio`. A heartbeat's "ts"
 * (absolute monotonic nanoseconds, beyond 2^53 after 104 days of uptime)
 * comes back as a bigint read from the line's own digits; an event type this
 * client does not know comes back as { ev: 'unknown', type, raw }.
 * @param {string} line
 * @param {number} [lineNumber]
 * @returns {import('./events.js').HelperEvent}
 */
export function parseEventLine(line, lineNumber = 0) {
  const raw = parseObject(line, lineNumber);
  if (typeof raw.ev !== 'string') {
    throw new ProtocolError('bad-event', `line ${lineNumber} has no "ev"`, lineNumber);
  }
  if (!KNOWN_EVENTS.has(raw.ev)) return { ev: 'unknown', type: raw.ev, raw };
  if (raw.ev === 'heartbeat') {
    const digits = /"ts":(\d+)[,}]/.exec(line);
    if (!digits) throw new ProtocolError('bad-event', `line ${lineNumber}: heartbeat without "ts"`, lineNumber);
    return { ...raw, ev: 'heartbeat', ts: BigInt(digits[1]) };
  }
  return /** @type {import('./events.js').HelperEvent} */ (raw);
}

/**
 * One snapshot line of `sessions`.
 * @param {string} line
 * @param {number} [lineNumber]
 * @returns {import('./snapshot.js').Snapshot}
 */
export function parseSnapshotLine(line, lineNumber = 0) {
  const raw = parseObject(line, lineNumber);
  if (typeof raw.at !== 'number' || typeof raw.mac !== 'object' || !Array.isArray(raw.sessions)) {
    throw new ProtocolError('bad-snapshot', `line ${lineNumber} is no snapshot`, lineNumber);
  }
  return /** @type {import('./snapshot.js').Snapshot} */ (/** @type {unknown} */ (raw));
}
