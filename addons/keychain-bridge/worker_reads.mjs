// Loads the keychain bridge only in worker threads, never on the main thread,
// so that each module load lives and ends with its worker. Runs `rounds`
// rounds of `atOnce` workers; each worker loads the module, reads one item and
// posts what it got. Exits 0 when every worker read the expected password.
//   node worker_reads.mjs ADDON SERVICE ACCOUNT EXPECTED ROUNDS AT_ONCE
import { Worker } from 'node:worker_threads';

const [addon, service, account, expected, rounds, atOnce] = process.argv.slice(2);

const body = `
  const { parentPort, workerData: w } = require('node:worker_threads');
  parentPort.postMessage(require(w.addon).readGenericPassword(w.service, w.account));`;

function readInWorker() {
  return new Promise((resolve, reject) => {
    const worker = new Worker(body, { eval: true, workerData: { addon, service, account } });
    let read;
    worker.on('message', (value) => { read = value; });
    worker.on('error', reject);
    worker.on('exit', (code) => {
      if (code === 0 && read === expected) resolve();
      else reject(new Error(`worker exited ${code} after reading ${JSON.stringify(read)}`));
    });
  });
}

for (let round = 0; round < Number(rounds); round++) {
  await Promise.all(Array.from({ length: Number(atOnce) }, readInWorker));
}
