// A frames consumer fell further behind than its queue allows.
export class OverflowError extends Error {
  /** @param {string} message */
  constructor(message) {
    super(message);
    this.name = 'OverflowError';
    this.code = 'ERR_CONSUMER_OVERFLOW';
  }
}
