export interface AddonOptions {
  /** The .node file; absent: the addon's environment variable, then the package's addons/ folder. */
  path?: string;
}

export class AddonLoadError extends Error {
  readonly name: string;
  /** ERR_ADDON_ARCH: the file is built for another architecture than this process. */
  readonly code: 'ERR_ADDON_NOT_FOUND' | 'ERR_ADDON_ARCH' | 'ERR_ADDON_LOAD';
  readonly file: string | null;
  /** The file's architectures in Node's names ("x64", "arm64"), comma-separated. */
  readonly fileArch: string | null;
  readonly processArch: string;
  readonly tried: string[];
}

/** The architectures a binary is built for, in Node's names; empty when unknown. */
export function binaryArchitectures(file: string): string[];

export type MissionControlStartResult =
  | { ok: true; reason?: 'no SpaceCopyName (dock window only)' }
  | {
      ok: false;
      reason:
        | 'not on main thread'
        | 'no RegisterNotifyProc'
        | 'no RemoveNotifyProc'
        | 'no MainConnectionID'
        | 'no WindowServer connection'
        | 'register failed'
        | 'threadsafe function failed';
    };

export interface MissionControl {
  /** Throws a TypeError when callback is not a function. */
  start(callback: (active: boolean) => void): MissionControlStartResult;
  stop(): void;
  isActive(): boolean;
}

export interface ScreenMetrics {
  displayID: number;
  isBuiltin: boolean;
  screenWidth: number;
  screenHeight: number;
  backingScaleFactor: number;
  safeAreaTopInset: number;
  auxiliaryTopLeftWidth: number | null;
  auxiliaryTopRightWidth: number | null;
}

export type NonactivatingResult =
  | { ok: false; isPanel: false }
  | { ok: boolean; isPanel: boolean; nonactivating: boolean; styleMask: number; className: string };

export interface NotchPanel {
  screenMetrics(): ScreenMetrics[];
  accessibilityFlags(): { reduceMotion: boolean };
  /** Any other pattern plays "alignment". */
  performHaptic(pattern?: 'generic' | 'levelChange' | 'alignment' | (string & {})): true;
  /** `handle`: the window's native handle (Electron: BrowserWindow.getNativeWindowHandle()). */
  makeWindowNonactivating(handle: Buffer): NonactivatingResult;
}

export type KeychainErrorCode =
  /** Wrong arguments (count, type, or text that cannot become a CFString). */
  | 'ERR_KEYCHAIN_ARGUMENTS'
  /** The query could not be built (memory). */
  | 'ERR_KEYCHAIN_QUERY'
  /** The keychain answered with something other than the item's data. */
  | 'ERR_KEYCHAIN_NOT_DATA'
  /** The keychain refused; `osStatus` holds its status. */
  | 'ERR_KEYCHAIN_REFUSED'
  /** A text this client does not know. */
  | 'ERR_KEYCHAIN_UNKNOWN';

export class KeychainError extends Error {
  readonly name: string;
  readonly code: KeychainErrorCode;
  /** The platform status (OSStatus) for ERR_KEYCHAIN_REFUSED, else null. */
  readonly osStatus: number | null;
  /** The addon's own error; `message` is its message, unchanged. */
  readonly cause: Error;
}

export interface KeychainBridge {
  /** The item's data as text; null when there is no such item; throws a KeychainError. */
  readGenericPassword(service: string, account: string): string | null;
}

export function loadMissionControl(options?: AddonOptions): MissionControl;
export function loadNotchPanel(options?: AddonOptions): NotchPanel;
export function loadKeychainBridge(options?: AddonOptions): KeychainBridge;
/** Turns an error of the keychain addon into a KeychainError (others pass unchanged). */
export function keychainError(error: unknown): unknown;
