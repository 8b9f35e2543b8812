// One line of `sessions`: the evidence that a call is under way.

export interface AudioSession {
  flow: 'capture' | 'render';
  deviceId: string;
  /** The power assertion's token. */
  streamId: string;
  pid: number;
  path: string;
  state: 'active';
  open: true;
  peak: 0;
  owners: string[];
}

export interface Assertion {
  token: string;
  pid: number;
  process: string;
  type: string;
  name: string;
  createdForPid?: number;
  resources?: string[];
}

export interface UdpSocket {
  family: string;
  local: string;
  remote: string;
}

export interface ProcessIdentity {
  name: string;
  bundleId: string;
  /** Lower case. */
  path: string;
}

export interface WindowInfo {
  pid: number;
  ownerName: string;
  title: string;
}

export interface AudioProcess {
  pid: number;
  bundleId: string;
  input: boolean;
  output: boolean;
}

export type BrowserTab =
  | { state: 'matched'; url: string }
  | { state: 'absent' }
  | { state: 'unavailable' };

export type ProbeOutcome = 'ok' | 'timeout' | 'spawnError';

export interface ProbeStatus {
  pmset: ProbeOutcome;
  pmsetMs: number;
  roundMs: number;
  roundMsMax: number;
  totals: { rounds: number; pmsetFailed: number; pgrepTimeouts: number; lsofTimeouts: number };
  lsof?: ProbeOutcome;
  pgrepTimeouts?: number;
}

export interface MachineState {
  thermal?: string;
  lowPower?: boolean;
  memPressure?: string;
  swapUsedMb?: number;
}

export interface DefaultDevice {
  transport: string;
  rateHz?: number;
  channels?: number;
}

export interface MacEvidence {
  assertions: Assertion[];
  /** Keyed by pid in decimal. */
  udpByPid: Record<string, UdpSocket[]>;
  /** Keyed by the pgrep pattern. */
  pgrep: Record<string, number[]>;
  /** Keyed by pid in decimal. */
  processes: Record<string, ProcessIdentity>;
  windows: WindowInfo[];
  self: { pid: number; bundleId: string; paths: string[] };
  audioProcesses?: AudioProcess[];
  browserTab: BrowserTab;
  frontmost?: { pid: number; bundleId: string; name: string };
  probes?: ProbeStatus;
  system?: MachineState;
  defaultDevices?: { input?: DefaultDevice; output?: DefaultDevice };
}

export interface Snapshot {
  /** Wall-clock ms since 1970. */
  at: number;
  devices: { id: string; flow: 'capture' | 'render' }[];
  sessions: AudioSession[];
  mac: MacEvidence;
}
