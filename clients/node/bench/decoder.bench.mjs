// Frames decoded per second by FrameDecoder, beside a bare loop that only
// walks the same stream's headers (the least any reader must do), in one
// run, alternating, on the same 64 KiB chunks.
//   node bench/decoder.bench.mjs [ROUNDS]
import { FrameDecoder } from '../src/protocol.js';

const rounds = Number(process.argv[2] ?? 7);
const FRAMES = 20_000; // 10 000 per track: 100 s of both at 10 ms
const NFRAMES = 480;

function stream() {
  const micBytes = 20 + NFRAMES * 4;
  const sysBytes = 20 + NFRAMES * 8;
  const bytes = Buffer.alloc((FRAMES / 2) * (micBytes + sysBytes));
  let at = 0;
  for (let i = 0; i < FRAMES; i++) {
    const track = i % 2;
    bytes.write('OAF1', at, 'latin1');
    bytes[at + 4] = track;
    bytes.writeBigUInt64LE(BigInt(Math.floor(i / 2) * 10_000_000), at + 8);
    bytes.writeUInt32LE(NFRAMES, at + 16);
    at += track ? sysBytes : micBytes;
  }
  const chunks = [];
  for (let i = 0; i < bytes.length; i += 65536) chunks.push(bytes.subarray(i, i + 65536));
  return chunks;
}

function decode(chunks) {
  const decoder = new FrameDecoder();
  let frames = 0;
  for (const chunk of chunks) frames += decoder.push(chunk).length;
  return frames;
}

// Walks the headers across chunk boundaries, reading each one's track and
// length, and skips the samples.
function walkHeaders(chunks) {
  let frames = 0;
  let skip = 0; // payload bytes still to pass
  const header = Buffer.alloc(20);
  let fill = 0;
  for (const chunk of chunks) {
    let at = 0;
    while (at < chunk.length) {
      if (skip > 0) {
        const n = Math.min(skip, chunk.length - at);
        skip -= n;
        at += n;
        continue;
      }
      const n = Math.min(20 - fill, chunk.length - at);
      chunk.copy(header, fill, at, at + n);
      fill += n;
      at += n;
      if (fill < 20) break;
      fill = 0;
      skip = header.readUInt32LE(16) * (header[4] === 1 ? 8 : 4);
      frames++;
    }
  }
  return frames;
}

const chunks = stream();
const rates = { decoder: [], headers: [] };
for (let round = 0; round < rounds; round++) {
  for (const [name, fn] of [['decoder', decode], ['headers', walkHeaders]]) {
    const start = process.hrtime.bigint();
    const frames = fn(chunks);
    const seconds = Number(process.hrtime.bigint() - start) / 1e9;
    if (frames !== FRAMES) throw new Error(`${name}: ${frames} frames`);
    rates[name].push(frames / seconds);
  }
}
const median = (xs) => xs.sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const [d, h] = [median(rates.decoder), median(rates.headers)];
const audio = (fps) => (fps / 200).toFixed(0); // 200 frames per second of a 2-track capture
console.log(`decoder: ${(d / 1e6).toFixed(3)} M frames/s (${audio(d)}x real time)`);
console.log(`headers only: ${(h / 1e6).toFixed(3)} M frames/s (${audio(h)}x real time)`);
console.log(`decoder / headers only: ${(d / h).toFixed(3)} (median of ${rounds} alternating rounds, ${FRAMES} frames of ${NFRAMES} samples)`);
