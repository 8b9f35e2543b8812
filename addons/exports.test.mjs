// Each addon, product and test build alike, exports exactly the two entry
// points Node looks up, and nothing else.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';

const modules = process.env.OSTREL_ADDON_MODULES.split(':');

test('only napi_register_module_v1 and node_api_module_get_api_version_v1 are exported', () => {
  assert.equal(modules.length, 6);
  for (const path of modules) {
    const symbols = execFileSync('nm', ['-D', '--defined-only', path]).toString()
      .trim().split('\n').map((line) => line.split(/\s+/).pop()).sort();
    assert.deepEqual(symbols, ['napi_register_module_v1', 'node_api_module_get_api_version_v1'],
      path);
  }
});
