// The client side of bench/bench_mcp: 1000 vell_append and 1000 vell_query calls through the
// official MCP client over stdio against `zul-vell serve-mcp`, one after the other. Prints
// one JSON line with the calls per second of each.
//   ZUL_VELL_BIN=... node bench_mcp.mjs <scratch folder>
import { join } from 'node:path';

import { session, trust } from './helpers.mjs';

const N = 1000;
const WARMUP = 50;
const dir = process.argv[2];
if (!dir) throw new Error('usage: node bench_mcp.mjs <scratch folder>');

const keys = await trust(dir);
const s = await session({
  args: ['--db', join(dir, 'mcp.db')],
  env: { ...keys.env, VELL_MCP_TESSEL: await keys.mint({ sub: 'bench' }) },
});

const append = (i) => ({
  name: 'vell_append',
  arguments: { subject: `sensor:temp-${i % 500}`, predicate: 'currentValue', object: `${20 + (i % 10)}.5`, layer: 'state', reason: 'benchmark' },
});
const query = (i) => ({ name: 'vell_query', arguments: { subject: `sensor:temp-${i % 500}` } });

async function rate(make, offset) {
  for (let i = 0; i < WARMUP; i++) await s.client.callTool(make(offset + N + i));
  const t0 = process.hrtime.bigint();
  for (let i = 0; i < N; i++) {
    const r = await s.client.callTool(make(offset + i));
    if (r.isError) throw new Error(`${make(i).name}: ${r.content[0].text}`);
  }
  return N / (Number(process.hrtime.bigint() - t0) / 1e9);
}

const result = { append_per_sec: await rate(append, 0), query_per_sec: await rate(query, 0) };
await s.close();
console.log(JSON.stringify(result));
