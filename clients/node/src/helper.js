// Finding the helper program (and the package's other shipped files).
import { accessSync, constants, statSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

export const HELPER_NAME = 'ostrel-audio-helper-macos';
export const HELPER_ENV = 'OSTREL_AUDIO_HELPER';

export class HelperNotFoundError extends Error {
  /** @param {{ path: string, reason: string }[]} tried */
  constructor(tried) {
    super(`no usable helper; tried:\n${tried.map((t) => `  ${t.path}: ${t.reason}`).join('\n')}`);
    this.name = 'HelperNotFoundError';
    this.code = 'ERR_HELPER_NOT_FOUND';
    this.tried = tried;
  }
}

/**
 * Files inside an Electron app's `app.asar` cannot be executed or loaded;
 * packagers put them beside it in `app.asar.unpacked`.
 * @param {string} file
 */
export function unpackedPath(file) {
  return file.replace(/([\\/])app\.asar([\\/])/, '$1app.asar.unpacked$2');
}

/** A file shipped in this package, at `relative` to its root. @param {string} relative */
export function packageFile(relative) {
  return unpackedPath(fileURLToPath(new URL(`../${relative}`, import.meta.url)));
}

/** @param {string} file @returns {string | null} why it cannot be run */
function whyNotExecutable(file) {
  try {
    if (!statSync(file).isFile()) return 'not a file';
    accessSync(file, constants.X_OK);
    return null;
  } catch (error) {
    return /** @type {NodeJS.ErrnoException} */ (error).code ?? String(error);
  }
}

/**
 * The explicit path; without one, the first executable of the environment
 * variable and the package's own bin/ folder. Throws HelperNotFoundError
 * listing every try.
 * @param {{ path?: string, env?: string, name?: string }} [options]
 */
export function resolveProgram({ path: explicit, env = HELPER_ENV, name = HELPER_NAME } = {}) {
  // A path the caller names is the only one tried: running another program
  // in its place would hide the caller's mistake.
  const fromEnv = process.env[env];
  const candidates = explicit ? [explicit]
    : fromEnv ? [fromEnv, packageFile(`bin/${name}`)] : [packageFile(`bin/${name}`)];
  /** @type {{ path: string, reason: string }[]} */
  const tried = [];
  for (const candidate of candidates) {
    const file = unpackedPath(path.resolve(candidate));
    const reason = whyNotExecutable(file);
    if (reason === null) return file;
    tried.push({ path: file, reason });
  }
  throw new HelperNotFoundError(tried);
}

/** @typedef {import('./helper.js').HelperProgram} HelperProgram */

/**
 * @param {string | HelperProgram | undefined} helper
 * @returns {{ path: string, args: string[] }}
 */
export function resolveHelper(helper) {
  const program = typeof helper === 'string' ? { path: helper } : helper ?? {};
  return { path: resolveProgram({ path: program.path }), args: program.args ?? [] };
}
