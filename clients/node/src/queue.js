// The consumers' queues of a helper's output. The helper's pipes are read
// all the time whatever the consumers do; each consumer (each frames() or
// events() iterator) gets its own bounded queue, so a slow consumer costs
// its own data, never the helper's pipes or another consumer's.
import { OverflowError } from './overflow-error.js';

/**
 * An async iterator over items pushed from outside. `return()` (a `break`
 * out of `for await`) detaches it: it sees nothing more, and nothing else
 * changes.
 * @template T
 */
export class ItemQueue {
  /** @param {(queue: ItemQueue<T>) => void} onDetach */
  constructor(onDetach) {
    /** @type {T[]} */
    this.items = [];
    this.head = 0;
    this.done = false;
    /** @type {Error | null} */
    this.error = null;
    /** @type {{ resolve: (r: IteratorResult<T, undefined>) => void, reject: (e: Error) => void } | null} */
    this.waiter = null;
    this.onDetach = onDetach;
  }

  get length() {
    return this.items.length - this.head;
  }

  /** @param {T} item */
  push(item) {
    if (this.done) return;
    if (this.waiter) {
      const { resolve } = this.waiter;
      this.waiter = null;
      resolve({ value: item, done: false });
      return;
    }
    this.items.push(item);
    this.admitted(item);
  }

  /** Called after an item was queued (the bound is kept here). @param {T} _item */
  admitted(_item) {}

  /** Called before next() hands out items (a consumer that reads again). */
  reading() {}

  /** Called when next() hands out a queued item. @param {T} _item */
  taken(_item) {}

  shift() {
    const item = this.items[this.head++];
    if (this.head > 1024 && this.head * 2 > this.items.length) {
      this.items = this.items.slice(this.head);
      this.head = 0;
    }
    return item;
  }

  /** The stream ended; queued items are still handed out. */
  close() {
    this.finish(null);
  }

  /** Ends the iterator with `error` after the items already queued. @param {Error} error */
  fail(error) {
    this.finish(error);
  }

  /** Ends the iterator with `error` at once, dropping what is queued. @param {Error} error */
  abort(error) {
    this.items = [];
    this.head = 0;
    this.finish(error);
  }

  /** @param {Error | null} error */
  finish(error) {
    if (this.done) return;
    this.done = true;
    this.error = error;
    this.onDetach(this);
    if (this.waiter && this.length === 0) {
      const { resolve, reject } = this.waiter;
      this.waiter = null;
      if (error) reject(error);
      else resolve({ value: undefined, done: true });
    }
  }

  /** @returns {Promise<IteratorResult<T, undefined>>} */
  next() {
    this.reading();
    if (this.length > 0) {
      const item = this.shift();
      this.taken(item);
      return Promise.resolve({ value: item, done: false });
    }
    if (this.done) {
      const error = this.error;
      this.error = null; // reported once; then the iterator is simply done
      return error ? Promise.reject(error) : Promise.resolve({ value: undefined, done: true });
    }
    return new Promise((resolve, reject) => {
      this.waiter = { resolve, reject };
    });
  }

  /** @returns {Promise<IteratorResult<T, undefined>>} */
  return() {
    this.items = [];
    this.head = 0;
    this.finish(null);
    return Promise.resolve({ value: undefined, done: true });
  }

  [Symbol.asyncIterator]() {
    return this;
  }
}

/** @typedef {import('./protocol.js').Frame} Frame */
/** @typedef {import('./events.js').OverflowEvent} OverflowEvent */

// An episode of dropped frames is reported at the latest once it covers
// this much audio, so a consumer that never reads still hears about it.
const EPISODE_REPORT_NS = 1e9;

/**
 * Frames for one consumer, bounded in audio time per track.
 * @extends {ItemQueue<Frame>}
 */
export class FrameQueue extends ItemQueue {
  /**
   * @param {{ rate: number, maxQueueMs: number, overflow: 'error' | 'drop-oldest',
   *   onOverflow: (event: OverflowEvent) => void, onDetach: (q: ItemQueue<Frame>) => void }} options
   */
  constructor({ rate, maxQueueMs, overflow, onOverflow, onDetach }) {
    super(onDetach);
    this.rate = rate;
    this.limitNs = maxQueueMs * 1e6;
    this.policy = overflow;
    this.onOverflow = onOverflow;
    /** @type {Record<string, number>} queued audio per track, ns */
    this.queuedNs = { mic: 0, system: 0 };
    /** @type {Map<string, OverflowEvent>} open episodes per track */
    this.episodes = new Map();
  }

  /** @param {Frame} frame */
  durationNs(frame) {
    return (frame.nframes * 1e9) / this.rate;
  }

  /** @param {Frame} frame */
  admitted(frame) {
    this.queuedNs[frame.track] += this.durationNs(frame);
    if (this.queuedNs[frame.track] <= this.limitNs) return;
    if (this.policy === 'error') {
      this.abort(new OverflowError(
        `the consumer fell more than ${this.limitNs / 1e6} ms of audio behind`));
      return;
    }
    while (this.queuedNs[frame.track] > this.limitNs) this.dropOldest();
  }

  dropOldest() {
    const frame = this.shift();
    this.queuedNs[frame.track] -= this.durationNs(frame);
    const episode = this.episodes.get(frame.track);
    if (!episode) {
      this.episodes.set(frame.track, {
        ev: 'overflow', track: frame.track, frames: 1,
        firstPtsNs: frame.ptsNs, lastPtsNs: frame.ptsNs,
      });
      return;
    }
    episode.frames += 1;
    episode.lastPtsNs = frame.ptsNs;
    if (episode.lastPtsNs - episode.firstPtsNs >= EPISODE_REPORT_NS) this.report(frame.track);
  }

  /** @param {string} track */
  report(track) {
    const episode = this.episodes.get(track);
    if (!episode) return;
    this.episodes.delete(track);
    this.onOverflow(episode);
  }

  /** @param {Frame} frame */
  taken(frame) {
    this.queuedNs[frame.track] -= this.durationNs(frame);
  }

  reading() {
    for (const track of [...this.episodes.keys()]) this.report(track);
  }

  /** @param {Error | null} error */
  finish(error) {
    this.reading();
    super.finish(error);
  }
}
