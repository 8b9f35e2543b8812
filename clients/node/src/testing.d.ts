import type { HelperProgram } from './helper.js';

export const SIM_HELPER_NAME: 'ostrel-audio-helper-sim';
/** The environment variable naming the simulated helper program. */
export const SIM_HELPER_ENV: 'OSTREL_AUDIO_HELPER_SIM';
/** The environment variable naming the folder of the shipped scenarios. */
export const SCENARIOS_ENV: 'OSTREL_SIM_SCENARIOS';

export interface SimHelperOptions {
  /**
   * A scenario object (written to a temporary file; a WAV sound's path must
   * then be absolute), a shipped scenario's name ("demo-meeting"), or a
   * path to a .json file. Absent: the built-in machine, which runs until
   * the capture is stopped.
   */
  scenario?: object | string;
  /** 'virtual' (default): the clock leaps whenever the helper is idle; 'real': real time. */
  clock?: 'virtual' | 'real';
  /** The simulated helper; absent: OSTREL_AUDIO_HELPER_SIM, then the package's bin/. */
  path?: string;
  /** Where the shipped scenarios are; absent: OSTREL_SIM_SCENARIOS, then the package's. */
  scenariosDir?: string;
}

/** The simulated helper as a program for capture(), watchSessions() and probeSystemAudio(). */
export interface SimHelper extends Required<HelperProgram>, Disposable {
  scenarioFile: string | null;
  /** Removes the temporary scenario file (also done when the process exits). */
  dispose(): void;
}

export function simHelper(options?: SimHelperOptions): SimHelper;
export function shippedScenario(name: string, scenariosDir?: string): string;
