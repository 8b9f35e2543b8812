// The frame decoder, the line parsers and the WAV encoder, fed made-up bytes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { FrameDecoder, LineSplitter, ProtocolError, parseEventLine } from '../src/protocol.js';
import { encodeWav } from '../src/wav.js';

/** A frame as the helper writes it. */
function frame({ track = 0, flags = 0, reserved = 0, pts = 0n, nframes = 4, magic = 'OAF1', channels }) {
  const count = nframes * (channels ?? (track === 1 ? 2 : 1));
  const bytes = Buffer.alloc(20 + count * 4);
  bytes.write(magic, 0, 'latin1');
  bytes[4] = track;
  bytes[5] = flags;
  bytes.writeUInt16LE(reserved, 6);
  bytes.writeBigUInt64LE(pts, 8);
  bytes.writeUInt32LE(nframes, 16);
  for (let i = 0; i < count; i++) bytes.writeFloatLE((i + 1) / 8 - (track ? 1 : 0), 20 + i * 4);
  return bytes;
}

const summary = (frames) => frames.map((f) => ({
  track: f.track, silenceFill: f.silenceFill, ptsNs: f.ptsNs, nframes: f.nframes,
  channels: f.channels, samples: [...f.samples],
}));

test('two frames split at every byte offset decode to the same frames', () => {
  const stream = Buffer.concat([
    frame({ track: 0, pts: 10_000_000n }),
    frame({ track: 1, flags: 1, pts: 2n ** 40n + 5n }),
  ]);
  const whole = new FrameDecoder().push(stream);
  assert.deepEqual(summary(whole), [
    { track: 'mic', silenceFill: false, ptsNs: 10_000_000, nframes: 4, channels: 1,
      samples: [0.125, 0.25, 0.375, 0.5] },
    { track: 'system', silenceFill: true, ptsNs: 2 ** 40 + 5, nframes: 4, channels: 2,
      samples: [-0.875, -0.75, -0.625, -0.5, -0.375, -0.25, -0.125, 0] },
  ]);
  for (let a = 0; a <= stream.length; a++) {
    for (const b of [a, Math.min(stream.length, a + 1), Math.min(stream.length, a + 21)]) {
      const decoder = new FrameDecoder();
      const frames = [a, b, stream.length].reduce(
        (acc, end, i, ends) => acc.concat(decoder.push(stream.subarray(i ? ends[i - 1] : 0, end))), []);
      decoder.end();
      assert.deepEqual(summary(frames), summary(whole), `split at ${a} and ${b}`);
    }
  }
});

test('samples get an aligned array of their own, not a view of the chunk', () => {
  const bytes = Buffer.concat([Buffer.alloc(3), frame({ track: 1 })]).subarray(3);
  const [f] = new FrameDecoder().push(bytes);
  assert.equal(f.samples.byteOffset, 0);
  assert.notEqual(f.samples.buffer, bytes.buffer);
  bytes.fill(0);
  assert.equal(f.samples[0], -0.875);
});

test('a stream that breaks the format ends with a typed error, then stays broken', () => {
  const good = frame({});
  const cases = [
    ['bad magic', frame({ magic: 'OAF2' }), 'bad-magic', 0],
    ['unknown track code', frame({ track: 2, channels: 1 }), 'unknown-track', 0],
    ['unknown flag bit', frame({ flags: 2 }), 'bad-flags', 0],
    ['reserved bytes set', frame({ reserved: 1 }), 'bad-reserved', 0],
    ['pts beyond 2^53', frame({ pts: 2n ** 53n }), 'pts-out-of-range', 0],
    ['empty frame', frame({ nframes: 0 }), 'bad-length', 0],
    ['absurd length', frame({ nframes: 19201 }), 'bad-length', 0],
    ['length changes', Buffer.concat([good, frame({ nframes: 5 })]), 'length-changed', good.length],
    ['garbage after a frame', Buffer.concat([good, Buffer.from('{"ev":"heartbeat","ts":1}\n')]), 'bad-magic', good.length],
  ];
  for (const [label, bytes, code, offset] of cases) {
    const decoder = new FrameDecoder();
    assert.throws(() => decoder.push(bytes), (error) => {
      assert.ok(error instanceof ProtocolError, label);
      assert.equal(error.code, code, label);
      assert.equal(error.offset, offset, label);
      return true;
    });
    assert.throws(() => decoder.push(good), { code }, `${label}: later bytes are not read`);
  }
});

test('a stream that ends inside a frame is truncated; one that ends between frames is not', () => {
  const bytes = Buffer.concat([frame({}), frame({})]);
  for (const cut of [bytes.length - 1, 37, 36 + 25]) {
    const decoder = new FrameDecoder();
    decoder.push(bytes.subarray(0, cut));
    assert.throws(() => decoder.end(), { name: 'ProtocolError', code: 'truncated', offset: 36 }, `cut at ${cut}`);
  }
  const decoder = new FrameDecoder();
  assert.equal(decoder.push(bytes).length, 2);
  decoder.end();
});

test('event lines: typed events, exact heartbeat time, unknown types kept, junk refused', () => {
  assert.deepEqual(parseEventLine('{"ev":"heartbeat","ts":18446744073709551615}'),
    { ev: 'heartbeat', ts: 18446744073709551615n });
  assert.deepEqual(parseEventLine('{"code":"frames-dropped","ev":"warning","frames":3,"newKey":1}'),
    { ev: 'warning', code: 'frames-dropped', frames: 3, newKey: 1 });
  assert.deepEqual(parseEventLine('{"ev":"reticulated","x":[1]}'),
    { ev: 'unknown', type: 'reticulated', raw: { ev: 'reticulated', x: [1] } });
  for (const [line, code] of [['not json', 'bad-json'], ['[1]', 'bad-json'], ['{"x":1}', 'bad-event'],
    ['{"ev":"heartbeat"}', 'bad-event']]) {
    assert.throws(() => parseEventLine(line, 7), { name: 'ProtocolError', code, offset: 7 }, line);
  }
});

test('lines are cut across chunks, a UTF-8 character split between them included', () => {
  const text = Buffer.from('{"message":"микрофон"}\n{"b":2}\nrest');
  const splitter = new LineSplitter();
  const lines = [];
  for (let i = 0; i < text.length; i += 5) lines.push(...splitter.push(text.subarray(i, i + 5)));
  lines.push(...splitter.end());
  assert.deepEqual(lines, ['{"message":"микрофон"}', '{"b":2}', 'rest']);
});

test('encodeWav writes the chunks in order under a 32-bit float header', () => {
  const wav = encodeWav([new Float32Array([0.5, -0.5]), new Float32Array([0.25, 1])], 2, 44100);
  assert.deepEqual([wav.toString('latin1', 0, 4), wav.toString('latin1', 8, 16), wav.readUInt32LE(4)],
    ['RIFF', 'WAVEfmt ', 36 + 16]);
  assert.deepEqual([wav.readUInt16LE(20), wav.readUInt16LE(22), wav.readUInt32LE(24),
    wav.readUInt32LE(28), wav.readUInt16LE(32), wav.readUInt16LE(34)], [3, 2, 44100, 352800, 8, 32]);
  assert.deepEqual([wav.toString('latin1', 36, 40), wav.readUInt32LE(40)], ['data', 16]);
  assert.deepEqual([0, 1, 2, 3].map((i) => wav.readFloatLE(44 + i * 4)), [0.5, -0.5, 0.25, 1]);
});
