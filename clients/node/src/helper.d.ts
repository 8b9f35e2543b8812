/** Which helper program to run, and words to put right after the command word. */
export interface HelperProgram {
  /** The program; absent: the environment variable, then the package's bin/ folder. */
  path?: string;
  /** Words placed after the command word (the simulated helper's --sim-* options). */
  args?: string[];
}

export const HELPER_NAME: 'ostrel-audio-helper-macos';
/** The environment variable naming the helper program. */
export const HELPER_ENV: 'OSTREL_AUDIO_HELPER';

export class HelperNotFoundError extends Error {
  readonly name: string;
  readonly code: 'ERR_HELPER_NOT_FOUND';
  /** Every path tried, in order, with why it could not be run. */
  readonly tried: { path: string; reason: string }[];
}

/** Rewrites an `app.asar` path segment to `app.asar.unpacked`. */
export function unpackedPath(file: string): string;

/** A file of this package, by its path from the package root (asar-unpacked). */
export function packageFile(relative: string): string;

/**
 * The explicit path (only it); without one, the first executable of the
 * environment variable (OSTREL_AUDIO_HELPER by default) and the package's
 * bin/<name>. Throws HelperNotFoundError listing every path tried.
 */
export function resolveProgram(options?: { path?: string; env?: string; name?: string }): string;

export function resolveHelper(helper: string | HelperProgram | undefined): {
  path: string;
  args: string[];
};
