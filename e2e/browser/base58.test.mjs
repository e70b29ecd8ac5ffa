// The pages sign with what this codec decodes and name wallets by what it
// encodes; a slip here would pass for a hub that refuses good signatures.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import * as base58 from '../../web/js/base58.mjs';

test('base58 matches the Bitcoin alphabet vectors and keeps leading zeros', () => {
  const cases = [
    ['', []],
    ['1', [0]],
    ['112', [0, 0, 1]],
    ['11233QC4', [0, 0, 0x28, 0x7f, 0xb4, 0xcd]],
    ['2NEpo7TZRRrLZSi2U', [...Buffer.from('Hello World!')]],
    ['7DdiPPYtxLjCD3wA1po2rvZHTDYjkZYiEtazrfiwJcwnKCizhGFhBGHeRdx',
      [...Buffer.from('The quick brown fox jumps over the lazy dog')]],
  ];
  for (const [text, bytes] of cases) {
    assert.equal(base58.encode(Uint8Array.from(bytes)), text);
    assert.deepEqual([...base58.decode(text)], bytes, text);
  }
});

test('base58 round-trips 32- and 64-byte values and refuses foreign characters', () => {
  for (const size of [32, 64]) {
    for (let i = 0; i < 50; i++) {
      const bytes = Uint8Array.from({ length: size }, (_, j) => (j < i % 3 ? 0 : (i * 131 + j * 17) & 0xff));
      assert.deepEqual(base58.decode(base58.encode(bytes)), bytes);
    }
  }
  for (const bad of ['0', 'O', 'I', 'l', 'a b']) assert.throws(() => base58.decode(bad), /not Base58/);
});
