// The simulated helper, for an application's own tests: the same commands
// and options as the product helper, on a simulated Mac described by a
// scenario, in real or virtual time.
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { packageFile, resolveProgram } from './helper.js';

export const SIM_HELPER_NAME = 'ostrel-audio-helper-sim';
export const SIM_HELPER_ENV = 'OSTREL_AUDIO_HELPER_SIM';
export const SCENARIOS_ENV = 'OSTREL_SIM_SCENARIOS';

/** Folders that may hold the shipped scenarios, in the order they are tried. */
function scenarioFolders(/** @type {string | undefined} */ explicit) {
  return [explicit, process.env[SCENARIOS_ENV], packageFile('scenarios'),
    packageFile('../../scenarios')].filter((dir) => dir !== undefined && dir !== '');
}

/**
 * The file of a shipped scenario, by name ("demo-meeting").
 * @param {string} name
 * @param {string} [scenariosDir]
 */
export function shippedScenario(name, scenariosDir) {
  const tried = scenarioFolders(scenariosDir).map((dir) => path.join(/** @type {string} */ (dir), `${name}.json`));
  const found = tried.find((file) => existsSync(file));
  if (!found) throw new Error(`no shipped scenario "${name}"; tried ${tried.join(', ')}`);
  return found;
}

/** @type {Set<string>} */
const temporaryFolders = new Set();
let cleanupInstalled = false;

/** @param {object} scenario */
function writeScenario(scenario) {
  const dir = mkdtempSync(path.join(tmpdir(), 'ostrel-scenario-'));
  temporaryFolders.add(dir);
  if (!cleanupInstalled) {
    process.on('exit', () => temporaryFolders.forEach((d) => rmSync(d, { recursive: true, force: true })));
    cleanupInstalled = true;
  }
  const file = path.join(dir, 'scenario.json');
  writeFileSync(file, JSON.stringify(scenario));
  return { dir, file };
}

/**
 * @param {import('./testing.js').SimHelperOptions} [options]
 * @returns {import('./testing.js').SimHelper}
 */
export function simHelper({ scenario, clock = 'virtual', path: program, scenariosDir } = {}) {
  const args = ['--sim-clock', clock];
  /** @type {string | null} */
  let dir = null;
  /** @type {string | null} */
  let scenarioFile = null;
  if (typeof scenario === 'string') {
    scenarioFile = scenario.endsWith('.json') ? path.resolve(scenario)
      : shippedScenario(scenario, scenariosDir);
  } else if (scenario) {
    ({ dir, file: scenarioFile } = writeScenario(scenario));
  }
  if (scenarioFile) args.push('--sim-scenario', scenarioFile);
  const dispose = () => {
    if (dir === null) return;
    rmSync(dir, { recursive: true, force: true });
    temporaryFolders.delete(dir);
    dir = null;
  };
  return {
    path: resolveProgram({ path: program, env: SIM_HELPER_ENV, name: SIM_HELPER_NAME }),
    args, scenarioFile, dispose, [Symbol.dispose]: dispose,
  };
}
