/** A frames consumer (overflow policy 'error') fell further behind than its queue allows. */
export class OverflowError extends Error {
  readonly name: string;
  readonly code: 'ERR_CONSUMER_OVERFLOW';
}
