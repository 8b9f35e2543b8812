// Loaders of the three Node-API addons. Nothing is loaded at import: each
// loader resolves and loads its module when first called, and explains a
// module built for another architecture than this process's.
import { createRequire } from 'node:module';
import { closeSync, openSync, readSync } from 'node:fs';
import { packageFile, unpackedPath } from './helper.js';
import path from 'node:path';
import { accessSync, constants } from 'node:fs';

const require = createRequire(import.meta.url);

export class AddonLoadError extends Error {
  /**
   * @param {'ERR_ADDON_NOT_FOUND' | 'ERR_ADDON_ARCH' | 'ERR_ADDON_LOAD'} code
   * @param {string} message
   * @param {{ file?: string, fileArch?: string | null, processArch?: string, tried?: string[], cause?: unknown }} details
   */
  constructor(code, message, details) {
    super(message, { cause: details.cause });
    this.name = 'AddonLoadError';
    this.code = code;
    this.file = details.file ?? null;
    this.fileArch = details.fileArch ?? null;
    this.processArch = details.processArch ?? process.arch;
    this.tried = details.tried ?? [];
  }
}

// ELF e_machine and Mach-O cputype values, by Node's names for them.
const ELF_MACHINES = new Map([[62, 'x64'], [183, 'arm64'], [3, 'ia32'], [40, 'arm']]);
const MACHO_CPUS = new Map([[0x01000007, 'x64'], [0x0100000c, 'arm64'], [7, 'ia32'], [12, 'arm']]);

/**
 * The architectures a binary is built for (a universal Mach-O has several);
 * empty when the header is none this knows.
 * @param {string} file
 * @returns {string[]}
 */
export function binaryArchitectures(file) {
  const header = Buffer.alloc(4096);
  const fd = openSync(file, 'r');
  let length;
  try {
    length = readSync(fd, header, 0, header.length, 0);
  } finally {
    closeSync(fd);
  }
  if (length >= 20 && header.readUInt32BE(0) === 0x7f454c46) {
    const machine = header[5] === 2 ? header.readUInt16BE(18) : header.readUInt16LE(18);
    return [ELF_MACHINES.get(machine) ?? `elf-machine-${machine}`];
  }
  const magicLE = length >= 8 ? header.readUInt32LE(0) : 0;
  if (magicLE === 0xfeedfacf || magicLE === 0xfeedface) {
    const cpu = header.readUInt32LE(4);
    return [MACHO_CPUS.get(cpu) ?? `mach-cpu-${cpu}`];
  }
  if (length >= 8 && header.readUInt32BE(0) === 0xcafebabe) {
    const count = header.readUInt32BE(4);
    const archs = [];
    for (let i = 0; i < count && 8 + i * 20 + 4 <= length; i++) {
      const cpu = header.readUInt32BE(8 + i * 20);
      archs.push(MACHO_CPUS.get(cpu) ?? `mach-cpu-${cpu}`);
    }
    return archs;
  }
  return [];
}

/**
 * @param {string} name the module's file name without ".node"
 * @param {string} env the environment variable that may name it
 * @param {string | undefined} explicit
 */
function resolveModule(name, env, explicit) {
  const candidates = [explicit, process.env[env], packageFile(`addons/${name}.node`)]
    .filter((c) => c !== undefined && c !== '')
    .map((c) => unpackedPath(path.resolve(/** @type {string} */ (c))));
  for (const file of candidates) {
    try {
      accessSync(file, constants.R_OK);
      return file;
    } catch {
      // tried next
    }
  }
  throw new AddonLoadError('ERR_ADDON_NOT_FOUND',
    `${name}.node not found; tried:\n${candidates.map((c) => `  ${c}`).join('\n')}`,
    { tried: candidates });
}

/** @param {string} file */
function load(file) {
  try {
    return require(file);
  } catch (error) {
    /** @type {string[]} */
    let archs = [];
    try {
      archs = binaryArchitectures(file);
    } catch {
      // unreadable: the load error says why
    }
    if (archs.length > 0 && !archs.includes(process.arch)) {
      throw new AddonLoadError('ERR_ADDON_ARCH',
        `${file} is built for ${archs.join(' and ')}, but this process runs on ${process.arch}: ` +
        `rebuild or repackage the addon for ${process.arch} (in Electron, the architecture of ` +
        'the app being packaged)',
        { file, fileArch: archs.join(','), cause: error });
    }
    throw new AddonLoadError('ERR_ADDON_LOAD',
      `${file} could not be loaded: ${/** @type {Error} */ (error).message}`, { file, cause: error });
  }
}

/**
 * @template T
 * @param {string} name
 * @param {string} env
 */
function loader(name, env) {
  /** @type {Map<string, T>} */
  const loaded = new Map();
  return (/** @type {{ path?: string } | undefined} */ options) => {
    const file = resolveModule(name, env, options?.path);
    if (!loaded.has(file)) loaded.set(file, /** @type {T} */ (load(file)));
    return /** @type {T} */ (loaded.get(file));
  };
}

const missionControl = loader('ostrel-mission-control-macos', 'OSTREL_MISSION_CONTROL_ADDON');
const notchPanel = loader('ostrel-notch-panel-macos', 'OSTREL_NOTCH_PANEL_ADDON');
const keychainBridge = loader('ostrel-keychain-bridge-macos', 'OSTREL_KEYCHAIN_BRIDGE_ADDON');

/** @param {{ path?: string }} [options] */
export function loadMissionControl(options) {
  return /** @type {import('./addons.js').MissionControl} */ (missionControl(options));
}

/** @param {{ path?: string }} [options] */
export function loadNotchPanel(options) {
  return /** @type {import('./addons.js').NotchPanel} */ (notchPanel(options));
}

export class KeychainError extends Error {
  /**
   * @param {import('./addons.js').KeychainErrorCode} code
   * @param {Error} original
   * @param {number | null} osStatus
   */
  constructor(code, original, osStatus) {
    super(original.message, { cause: original });
    this.name = 'KeychainError';
    this.code = code;
    this.osStatus = osStatus;
  }
}

// The bridge's own texts, matched exactly: they are its interface.
/** @type {[RegExp, import('./addons.js').KeychainErrorCode][]} */
const KEYCHAIN_TEXTS = [
  [/^нужны два аргумента: service, account$/, 'ERR_KEYCHAIN_ARGUMENTS'],
  [/^аргумент '(service|account)' должен быть строкой$/, 'ERR_KEYCHAIN_ARGUMENTS'],
  [/^аргумент '(service|account)' не переводится в CFString$/, 'ERR_KEYCHAIN_ARGUMENTS'],
  [/^не хватило памяти на аргумент запроса к связке ключей$/, 'ERR_KEYCHAIN_QUERY'],
  [/^не удалось собрать запрос к связке ключей$/, 'ERR_KEYCHAIN_QUERY'],
  [/^связка ключей вернула не данные записи$/, 'ERR_KEYCHAIN_NOT_DATA'],
  [/^связка ключей отказала(: .*)? \(OSStatus -?\d+\)$/s, 'ERR_KEYCHAIN_REFUSED'],
];

/** @param {unknown} error */
export function keychainError(error) {
  if (!(error instanceof Error)) return error;
  const found = KEYCHAIN_TEXTS.find(([pattern]) => pattern.test(error.message));
  const status = /\(OSStatus (-?\d+)\)$/.exec(error.message);
  return new KeychainError(found ? found[1] : 'ERR_KEYCHAIN_UNKNOWN', error,
    status ? Number(status[1]) : null);
}

/** @param {{ path?: string }} [options] */
export function loadKeychainBridge(options) {
  const bridge = /** @type {{ readGenericPassword(s: string, a: string): string | null }} */ (
    keychainBridge(options));
  return {
    /** @param {string} service @param {string} account */
    readGenericPassword(service, account) {
      try {
        return bridge.readGenericPassword(service, account);
      } catch (error) {
        throw keychainError(error);
      }
    },
  };
}

