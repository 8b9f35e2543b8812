// Compiled by `tsc --noEmit --strict` (never run): the declarations say what
// an application may rely on, and a switch over the event union must name
// every event and warning, or this file stops compiling.
import {
  capture,
  loadKeychainBridge,
  type CaptureEvent,
  type Frame,
  type StopResult,
  type WarningEvent,
} from '@ostrel/native-client';
import { simHelper } from '@ostrel/native-client/testing';

function never(value: never): never {
  throw new Error(`unhandled ${JSON.stringify(value)}`);
}

function describeWarning(warning: WarningEvent): string {
  switch (warning.code) {
    case 'permission-prompt':
      return `prompt for ${warning.track}`;
    case 'permission-resolved':
      return `${warning.track} granted=${warning.granted ?? 'unknown'}`;
    case 'microphone-denied':
    case 'microphone-late':
    case 'microphone-permission-not-persisted':
    case 'mic-muted':
    case 'mic-unmuted':
    case 'system-audio-unsupported':
    case 'system-audio-denied':
    case 'system-audio-unavailable':
      return warning.message;
    case 'frames-dropped':
      return `${warning.frames ?? '?'} frames ${warning.firstPtsNs ?? '?'}..${warning.lastPtsNs ?? '?'}`;
    default:
      return never(warning);
  }
}

export function describe(event: CaptureEvent): string {
  switch (event.ev) {
    case 'ready':
      return `${event.rate} Hz, mic ${event.micDevice}, system ${event.systemDevice}`;
    case 'heartbeat':
      return `at ${event.ts - 1_000_000_000n} ns`;
    case 'levels':
      return `mic rms ${event.tracks.mic?.rms ?? 0}`;
    case 'source-unavailable':
    case 'source-recovered':
      return `${event.track}: ${event.message}`;
    case 'device-changed':
      return `${event.device} (${event.reason})`;
    case 'warning':
      return describeWarning(event);
    case 'error':
      return event.message;
    case 'stopped':
      return 'stopped';
    case 'probe':
      return `${event.systemAudio} ${event.code} ${event.frames}`;
    case 'overflow':
      return `${event.track} lost ${event.frames} frames`;
    case 'unknown':
      return `${event.type}: ${JSON.stringify(event.raw)}`;
    default:
      return never(event);
  }
}

export async function record(): Promise<StopResult> {
  using helper = simHelper({ scenario: 'demo-meeting', clock: 'virtual' });
  await using session = capture({ helper, overflow: 'drop-oldest', maxQueueMs: 2_000 });
  const ready = await session.ready;
  const rate: number = ready.rate;
  for await (const frame of session.frames()) {
    const samples: Float32Array = frame.samples;
    const seconds: number = frame.ptsNs / 1e9 + frame.nframes / rate;
    if (seconds > 10 || samples.length === 0) break;
  }
  const keep: Frame[] = [];
  void keep;
  const password: string | null = loadKeychainBridge().readGenericPassword('service', 'account');
  void password;
  return session.stop();
}
