/** A 32-bit float WAV file of interleaved samples (frame.samples of one track, in order). */
export function encodeWav(chunks: Float32Array[], channels: number, rate: number): Buffer;
