// Reads passwords with the keychain bridge for a test that drives it line by
// line, so that the test can restart, freeze or take away the Secret Service
// between and during reads and still see this process live or die.
// Each line of standard input is a JSON [service, account]; for each, the
// reader writes {"started":true} just before the read and then the read's
// outcome, {"value": ...} or {"error": {"name": ..., "message": ...}}, one
// JSON object a line. It exits 0 at the end of its input.
//   node keychain_reader.mjs ADDON
import { createRequire } from 'node:module';
import { createInterface } from 'node:readline';

const keychain = createRequire(import.meta.url)(process.argv[2]);

for await (const line of createInterface({ input: process.stdin })) {
  const [service, account] = JSON.parse(line);
  process.stdout.write('{"started":true}\n');
  let outcome;
  try {
    outcome = { value: keychain.readGenericPassword(service, account) };
  } catch (error) {
    outcome = { error: { name: error.name, message: error.message } };
  }
  process.stdout.write(`${JSON.stringify(outcome)}\n`);
}
