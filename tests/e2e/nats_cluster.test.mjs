// Scale-out over a three-node nats-server cluster: two `serve` instances of one scope on
// different nodes, sharing one database file, split the requests of a client on the third node
// between them; an instance of another scope never sees them.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { after, before, test } from 'node:test';

import { connect } from '@nats-io/transport-node';

import { auditLines, httpSession, natsAsk, natsSubject, scratch, serve, startNatsCluster, trust } from './helpers.mjs';

const OPS = ['append', 'append_batch', 'replace', 'close', 'query', 'get', 'neighbors', 'traverse', 'search'];

// The requests an instance served over NATS, by operation, from its audit log.
function served(instance) {
  const ops = {};
  for (const a of auditLines(instance.audit)) if (a.event === 'allowed' && a.channel === 'nats') ops[a.op] = (ops[a.op] ?? 0) + 1;
  return ops;
}

// Waits until server has, from `routes` other nodes, interest in every request subject of scope.
async function routedInterest(server, scope, routes) {
  const subjects = OPS.map((op) => natsSubject(scope, op));
  const deadline = Date.now() + 10000;
  for (;;) {
    const { routes: list } = await server.monitor('/routez?subs=1');
    const holding = list.filter((r) => subjects.every((s) => (r.subscriptions_list ?? []).includes(s)));
    if (holding.length >= routes) return;
    if (Date.now() > deadline) throw new Error(`no interest in ${scope} from ${routes} routes: ${JSON.stringify(list)}`);
    await sleep(50);
  }
}

let dir, keys, nodes, one, two, other, nc, headers;
before(async () => {
  dir = scratch();
  keys = await trust(dir);
  nodes = await startNatsCluster(3);
  const db = join(dir, 'shared.db');
  // One after the other, so the first has made the schema before the second opens the file.
  one = await serve(dir, { name: 'one', env: { ...keys.env, VELL_NATS_URL: nodes[0].url, VELL_DB_PATH: db } });
  two = await serve(dir, { name: 'two', env: { ...keys.env, VELL_NATS_URL: nodes[1].url, VELL_DB_PATH: db } });
  other = await serve(dir, { name: 'other', env: { ...keys.env, VELL_NATS_URL: nodes[2].url, VELL_INSTANCE: 'e2e-other' } });
  nc = await connect({ servers: nodes[2].url, name: 'vell-e2e-cluster' });
  headers = { Authorization: `Bearer ${await keys.mint({ sub: 'halvo' })}` };
  await routedInterest(nodes[2], 'e2e', 2);
});
after(async () => {
  await nc?.close();
  for (const s of [one, two, other]) if (s) assert.equal(await s.stop(), 0, s.stdout());
  for (const n of nodes ?? []) await n.stop();
});

test('two instances of one scope share the requests and the facts; another scope sees none', async () => {
  const appended = [];
  for (let i = 0; i < 200; i++) {
    if (i % 2 === 0) {
      const r = await natsAsk(nc, natsSubject('e2e', 'append'), { subject: 'cluster:reading', predicate: 'value', object: String(i), layer: 'state' }, { headers });
      assert.equal(r.json.ok, true, r.text);
      appended.push(r.json.data);
    } else {
      // Each get reads a fact that either instance may have written.
      const want = appended[(i * 7) % appended.length];
      const r = await natsAsk(nc, natsSubject('e2e', 'get'), { id: want.id }, { headers });
      assert.equal(r.json.ok, true, r.text);
      assert.deepEqual(r.json.data, want);
    }
  }

  const byOne = served(one), byTwo = served(two);
  const total = (ops) => Object.values(ops).reduce((a, b) => a + b, 0);
  assert.ok(total(byOne) > 0 && total(byTwo) > 0, `one ${JSON.stringify(byOne)}, two ${JSON.stringify(byTwo)}`);
  assert.equal((byOne['vell:append'] ?? 0) + (byTwo['vell:append'] ?? 0), 100);
  assert.equal((byOne['vell:get'] ?? 0) + (byTwo['vell:get'] ?? 0), 100);
  assert.deepEqual(served(other), {});

  // Every write is visible through each instance's own MCP endpoint.
  const ids = appended.map((q) => q.id).sort();
  for (const instance of [one, two]) {
    const s = await httpSession(`${instance.base}/mcp`, headers);
    try {
      const found = await s.call('vell_query', { subject: 'cluster:reading', limit: 1000 });
      assert.equal(found.isError, undefined, found.text);
      assert.equal(found.json.total_count, 100);
      assert.deepEqual(found.json.quads.map((q) => q.id).sort(), ids);
    } finally {
      await s.close();
    }
  }

  // The other instance was listening all along, on its own scope.
  const r = await natsAsk(nc, natsSubject('e2e-other', 'query'), { subject: 'cluster:reading' }, { headers });
  assert.equal(r.json.ok, true, r.text);
  assert.equal(r.json.data.total_count, 0);
  assert.deepEqual(served(other), { 'vell:query': 1 });
});
