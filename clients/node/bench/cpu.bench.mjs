// The client's CPU while the simulated helper records a meeting in real
// time, as a share of the helper's own CPU over the same stretch (from the
// first heartbeat to the last), with one frames consumer and one events
// consumer that read everything; and, run before it, a bare reader that
// only drains the same helper's pipes (what any Node reader costs).
//   node bench/cpu.bench.mjs [SCENARIO]      (demo-meeting: 20 s)
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { capture } from '../src/index.js';
import { simHelper } from '../src/testing.js';

const TICKS = 100; // USER_HZ of /proc/PID/stat
const helperCpuMs = (pid) => {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return ((Number(fields[11]) + Number(fields[12])) * 1000) / TICKS; // utime + stime
};
const ownCpuMs = () => {
  const { user, system } = process.cpuUsage();
  return (user + system) / 1000;
};

// Drains the pipes and notes the CPU at every heartbeat line.
async function bareReader(helper) {
  const child = spawn(helper.path, ['capture', ...helper.args], { stdio: ['pipe', 'pipe', 'pipe', 'pipe'] });
  let first = null;
  let last = null;
  child.stdout.on('data', () => {});
  child.stderr.on('data', () => {});
  child.stdio[3].on('data', (chunk) => {
    if (!chunk.includes('"heartbeat"')) return;
    const sample = { at: process.hrtime.bigint(), helper: helperCpuMs(child.pid), client: ownCpuMs() };
    first ??= sample;
    last = sample;
  });
  await new Promise((resolve) => child.on('close', resolve));
  return { wall: Number(last.at - first.at) / 1e6, client: last.client - first.client };
}

const bare = await bareReader(simHelper({ scenario: process.argv[2] ?? 'demo-meeting', clock: 'real' }));
const session = capture({ helper: simHelper({ scenario: process.argv[2] ?? 'demo-meeting', clock: 'real' }) });
let frames = 0;
const reading = (async () => {
  for await (const frame of session.frames()) frames += frame.nframes > 0 ? 1 : 0;
})();
let first = null;
let last = null;
for await (const event of session.events()) {
  if (event.ev !== 'heartbeat') continue;
  const sample = { at: process.hrtime.bigint(), helper: helperCpuMs(session.pid), client: ownCpuMs() };
  first ??= sample;
  last = sample;
}
await reading;
const result = await session.exited;
const wall = Number(last.at - first.at) / 1e6;
const helper = last.helper - first.helper;
const client = last.client - first.client;
console.log(`run: ${result.cause}, ${frames} frames, ${(wall / 1000).toFixed(1)} s measured`);
console.log(`helper: ${helper.toFixed(0)} ms CPU (${((100 * helper) / wall).toFixed(2)} % of a core)`);
console.log(`client: ${client.toFixed(0)} ms CPU (${((100 * client) / wall).toFixed(2)} % of a core)`);
console.log(`bare pipe reader (run before): ${bare.client.toFixed(0)} ms CPU (${((100 * bare.client) / bare.wall).toFixed(2)} % of a core)`);
console.log(`client / helper: ${(client / helper).toFixed(2)}; client / bare reader: ${(client / bare.client).toFixed(2)}`);
