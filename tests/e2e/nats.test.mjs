// `zul-vell serve` on a nats-server of its own, driven by the official NATS client: the nine
// request subjects, token checks, refusals, the fact and lifecycle events, admission control and
// a NATS outage seen by the health report.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { setTimeout as sleep } from 'node:timers/promises';
import { after, before, describe, test } from 'node:test';

import { connect, headers as natsHeaders } from '@nats-io/transport-node';

import { BIN, auditLines, httpSession, natsAsk, natsSubject, scratch, seeded, serve, startNats, trust } from './helpers.mjs';

const ULID = /^[0-9A-Z]{26}$/;
const WHOLE_SECOND_UTC = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/;
const FIELD_REMOVED = (key) =>
  `field "${key}" removed in zul-vell Phase B; identity is now derived from the authenticated tessel. See spec/auth-zul-tessel-integration.`;
const VERSION = spawnSync(BIN, ['version'], { encoding: 'utf8' }).stdout.split(' ')[1];

// The exact text of an error reply.
const errorText = (code, message) => JSON.stringify({ ok: false, data: null, error: { code, message } });

// The data of a successful reply, after checking the envelope around it.
function ok(reply) {
  assert.deepEqual(Object.keys(reply.json), ['ok', 'data', 'error'], reply.text);
  assert.equal(reply.json.ok, true, reply.text);
  assert.equal(reply.json.error, null, reply.text);
  return reply.json.data;
}

// Polls until check() holds, for at most ms milliseconds; returns whether it did.
async function eventually(check, ms = 5000) {
  const deadline = Date.now() + ms;
  do {
    if (await check()) return true;
    await sleep(20);
  } while (Date.now() < deadline);
  return false;
}

// An event envelope checked for its fixed members; returns it parsed.
function envelope(text, type) {
  const e = JSON.parse(text);
  assert.deepEqual(Object.keys(e), ['id', 'specversion', 'time', 'source', 'type', 'data'], text);
  assert.match(e.id, ULID);
  assert.equal(e.specversion, '1.0');
  assert.match(e.time, WHOLE_SECOND_UTC);
  assert.ok(Math.abs(Date.parse(e.time) - Date.now()) < 60000, e.time);
  assert.equal(e.source, 'zul-vell');
  assert.equal(e.type, type);
  return e;
}

const item = (subject, object = 'o') => ({ subject, predicate: 'p', object, layer: 'state' });

let dir, keys, nats, srv, nc, token;
// A request to the main instance with the token of halvo unless headers say otherwise.
const ask = (op, body, { headers = { Authorization: `Bearer ${token}` }, ...opts } = {}) =>
  natsAsk(nc, natsSubject('e2e', op), body, { headers, ...opts });
const count = async (subject) => ok(await ask('query', { subject, include_closed: true })).total_count;

before(async () => {
  dir = scratch();
  keys = await trust(dir);
  // Room for the reply to a batch of 10000 facts (some 3 MB).
  nats = await startNats({ maxPayload: 8 << 20 });
  srv = await serve(dir, { name: 'nats', env: { ...keys.env, VELL_NATS_URL: nats.url, VELL_DB_PATH: seeded(dir, 'building') } });
  nc = await connect({ servers: nats.url, name: 'vell-e2e' });
  token = await keys.mint({ sub: 'halvo' });
});
after(async () => {
  await nc?.close();
  if (srv) assert.equal(await srv.stop(), 0, srv.stdout());
  await nats?.stop();
});

describe('operations', () => {
  test('the service connects with its scope and serves both subject trees', () => {
    const logs = srv.logs();
    const connected = logs.find((l) => l.msg === 'NATS connected');
    assert.deepEqual([connected?.url, connected?.scope], [nats.url, 'e2e'], srv.stdout());
    const started = logs.find((l) => l.msg === 'ingress: NATS request surface started');
    assert.deepEqual([started?.scope, started?.subjects], ['e2e', 'control.write.e2e.vell.* + data.query.e2e.vell.*'], srv.stdout());
  });

  test('append, get, query, replace, close and close again', async () => {
    const appended = ok(await ask('append', { subject: 'ahu:7', predicate: 'supplyTemp', object: '18', layer: 'state', reason: 'commissioning' }));
    assert.match(appended.id, ULID);
    assert.deepEqual(appended.ctx.provenance, { actor: 'tessel:agent:halvo', source: 'ai', channel: 'nats', reason: 'commissioning' });
    assert.deepEqual(ok(await ask('get', { id: appended.id })), appended);
    assert.deepEqual(ok(await ask('query', { subject: 'ahu:7' })), { count: 1, next_cursor: '', quads: [appended], total_count: 1 });

    const replaced = ok(await ask('replace', { old_id: appended.id, subject: 'ahu:7', predicate: 'supplyTemp', object: '19', layer: 'state' }));
    assert.equal(replaced.object, '19');
    assert.equal(replaced.ctx.provenance.channel, 'nats');
    assert.equal(ok(await ask('get', { id: appended.id })).ctx.valid_to, replaced.ctx.valid_from);

    // The reply is compact, with the operation's result embedded as JSON.
    const closed = await ask('close', { id: replaced.id });
    assert.equal(closed.text, `{"ok":true,"data":{"status":"closed","id":"${replaced.id}"},"error":null}`);
    assert.deepEqual(ok(await ask('close', { id: replaced.id })), { already_closed: true, id: replaced.id });
    assert.equal(ok(await ask('query', { subject: 'ahu:7' })).total_count, 0);
    assert.equal(await count('ahu:7'), 2);

    const mutations = auditLines(srv.audit).filter((a) => a.event === 'mutation' && a.principal === 'tessel:agent:halvo');
    assert.deepEqual(mutations.map((a) => [a.op, a.target]), [['vell:append', appended.id], ['vell:replace', replaced.id], ['vell:close', replaced.id]]);
  });

  test('append_batch writes every item in one call', async () => {
    const batch = ok(await ask('append_batch', { items: [{ ...item('pump:1'), reason: 'survey' }, item('pump:2')] }));
    assert.deepEqual(Object.keys(batch), ['count', 'quads']);
    assert.equal(batch.count, 2);
    assert.deepEqual(batch.quads.map((q) => q.subject), ['pump:1', 'pump:2']);
    for (const q of batch.quads) {
      assert.deepEqual([q.ctx.provenance.actor, q.ctx.provenance.source, q.ctx.provenance.channel], ['tessel:agent:halvo', 'ai', 'nats']);
      assert.deepEqual(ok(await ask('get', { id: q.id })), q);
    }
    assert.equal(batch.quads[0].ctx.provenance.reason, 'survey');
  });

  test('neighbors and traverse walk the seeded building', async () => {
    const n = ok(await ask('neighbors', { entity: 'floor:1', direction: 'inbound' }));
    assert.deepEqual([n.entity, n.direction, n.total_count], ['floor:1', 'inbound', 3]);
    assert.deepEqual(n.quads.map((q) => q.subject).sort(), ['mroom:1', 'room:101', 'room:102']);
    assert.match(n.valid_at, WHOLE_SECOND_UTC);

    const t = ok(await ask('traverse', { entity: 'building:main', direction: 'inbound', depth: 1 }));
    assert.deepEqual([t.root, t.depth, t.node_count, t.total_quads], ['building:main', 1, 3, 7]);
    assert.deepEqual(t.nodes.map((node) => `${node.entity}@${node.depth}`).sort(), ['building:main@0', 'floor:1@1', 'floor:2@1']);
  });

  test('search finds facts by their words; its body is checked by the read contract', async () => {
    const hvac = ok(await ask('search', { text: 'hvac room' }));
    assert.deepEqual(Object.keys(hvac), ['quads', 'total_count']);
    assert.deepEqual(hvac.quads.map((q) => q.subject).sort(), ['room:101', 'room:102']);
    assert.equal(hvac.total_count, 2);
    assert.deepEqual(ok(await ask('search', { text: 'HVAC', layer: 'state', limit: 5 })).quads.map((q) => q.predicate), ['effectiveMode']);
    const reader = await keys.mint({ sub: 'reader', scope: ['vell:read:*'] });
    assert.equal(ok(await ask('search', { text: 'hvac' }, { headers: { Authorization: reader } })).total_count, 5);

    assert.equal((await ask('search', { text: 'hv' })).text, errorText('invalid_request', 'search: text must contain a word of at least 3 characters'));
    const typed = await ask('search', { text: ['hvac'] });
    assert.equal(typed.json.error.code, 'invalid_payload', typed.text);
    assert.match(typed.json.error.message, /^request payload failed schema validation: schemas: data\.query: /);
    const searches = auditLines(srv.audit).filter((a) => a.op === 'vell:search');
    assert.ok(searches.length >= 5 && searches.every((a) => a.channel === 'nats' && a.decision === 'allow'));
  });

  test('a write published without a reply subject is carried out', async () => {
    const headers = natsHeaders();
    headers.set('Authorization', `Bearer ${token}`);
    nc.publish(natsSubject('e2e', 'append'), JSON.stringify(item('silent:1')), { headers });
    assert.ok(await eventually(async () => (await count('silent:1')) === 1));
  });
});

describe('authentication', () => {
  test('each way of presenting a token, and what the audit trail records', async () => {
    const now = Math.floor(Date.now() / 1000);
    const expired = await keys.mint({ sub: 'halvo', iat: now - 7200, exp: now - 3600 });
    const forged = await (await trust(scratch())).mint({ sub: 'halvo' }); // same kid, another key
    const MISSING = errorText('unauthenticated', 'authz: unauthenticated: missing tessel');
    const UNAUTHENTICATED = errorText('unauthenticated', 'authz: unauthenticated');
    const cases = [
      { name: 'no header', headers: {}, reply: MISSING, audit: ['verify_failed', 'missing_tessel'] },
      { name: 'blanks only', headers: { Authorization: '   ' }, reply: MISSING, audit: ['verify_failed', 'missing_tessel'] },
      { name: 'header name in lower case', headers: { authorization: `Bearer ${token}` }, reply: MISSING, audit: ['verify_failed', 'missing_tessel'] },
      { name: '"Bearer" alone', headers: { Authorization: 'Bearer' }, reply: UNAUTHENTICATED, audit: ['verify_failed', 'verify_failed'] },
      { name: 'expired', headers: { Authorization: `Bearer ${expired}` }, reply: errorText('unauthenticated', 'authz: tessel expired'), audit: ['verify_failed', 'verify_failed'] },
      { name: 'bad signature', headers: { Authorization: `Bearer ${forged}` }, reply: UNAUTHENTICATED, audit: ['verify_failed', 'verify_failed'] },
      { name: 'lower-case bearer', headers: { Authorization: `bearer ${token}` }, audit: ['allowed', 'ok'] },
      { name: 'upper-case BEARER with blanks', headers: { Authorization: `  BEARER   ${token} ` }, audit: ['allowed', 'ok'] },
      { name: 'bare token', headers: { Authorization: token }, audit: ['allowed', 'ok'] },
    ];
    for (const c of cases) {
      const r = await ask('query', { subject: 'nobody' }, { headers: c.headers });
      if (c.reply) assert.equal(r.text, c.reply, c.name);
      else assert.equal(ok(r).total_count, 0, c.name);
      const last = auditLines(srv.audit).at(-1);
      assert.deepEqual([last.event, last.code, last.channel], [...c.audit, 'nats'], c.name);
      assert.match(last.request_id, ULID, c.name);
      assert.equal(last.principal, c.reply ? '-' : 'tessel:agent:halvo', c.name);
    }
  });
});

describe('refused requests', () => {
  test('write nothing and say why', async () => {
    const reader = await keys.mint({ sub: 'reader', scope: ['vell:read:*'] });
    const cases = [
      {
        name: 'read-only token',
        op: 'append_batch',
        body: { items: [item('ro:1')] },
        headers: { Authorization: `Bearer ${reader}` },
        reply: errorText('permission_denied', 'authz: permission denied: principal "tessel:agent:reader" lacks scope for vell:append'),
        audit: ['permission_denied', 'vell:append'],
        unwritten: 'ro:1',
      },
      { name: 'body not an object', op: 'append', body: '[1,2]', code: 'invalid_request', prefix: 'invalid JSON request body: ' },
      { name: 'limit 0', op: 'query', body: { limit: 0 }, code: 'invalid_payload', prefix: 'request payload failed schema validation: schemas: data.query: ' },
      {
        name: '10001 items',
        op: 'append_batch',
        body: { items: Array.from({ length: 10001 }, (_, i) => item('big:1', String(i))) },
        reply: errorText('invalid_request', 'store: batch too large (max 10000, got 10001)'),
        unwritten: 'big:1',
      },
      {
        name: 'caller identity in one item',
        op: 'append_batch',
        body: { items: [item('who:1'), { ...item('who:2'), actor: 'tessel:agent:mallory' }] },
        reply: errorText('invalid_request', FIELD_REMOVED('actor')),
        audit: ['caller_field_rejected', '-'],
        unwritten: 'who:1',
      },
    ];
    for (const c of cases) {
      const r = await ask(c.op, c.body, c.headers ? { headers: c.headers } : {});
      if (c.reply) assert.equal(r.text, c.reply, c.name);
      else {
        assert.deepEqual([r.json.ok, r.json.data, r.json.error?.code], [false, null, c.code], `${c.name}: ${r.text}`);
        assert.ok(r.json.error.message.startsWith(c.prefix), `${c.name}: ${r.text}`);
      }
      if (c.audit) {
        const last = auditLines(srv.audit).at(-1);
        assert.deepEqual([last.event, last.op, last.channel], [...c.audit, 'nats'], c.name);
      }
      if (c.unwritten) assert.equal(await count(c.unwritten), 0, c.name);
    }
  });
});

describe('events', () => {
  test('a replace retracts the old fact before it asserts the successor', async () => {
    const seen = [];
    const sub = nc.subscribe('event.*.e2e', { callback: (_, m) => seen.push({ subject: m.subject, text: m.string() }) });
    await nc.flush();
    try {
      const first = ok(await ask('append', item('valve:3', 'open')));
      const second = ok(await ask('replace', { old_id: first.id, ...item('valve:3', 'shut') }));
      ok(await ask('close', { id: second.id }));
      const firstEnd = ok(await ask('get', { id: first.id })).ctx.valid_to;
      const secondEnd = ok(await ask('get', { id: second.id })).ctx.valid_to;
      assert.ok(await eventually(() => seen.length >= 4), JSON.stringify(seen));

      const asserted = ['event.fact-asserted.e2e', 'event.fact-asserted.v1'];
      const retracted = ['event.fact-retracted.e2e', 'event.fact-retracted.v1'];
      const want = [
        [asserted, first],
        [retracted, { quad_id: first.id, valid_to: firstEnd }],
        [asserted, second],
        [retracted, { quad_id: second.id, valid_to: secondEnd }],
      ];
      assert.equal(seen.length, want.length, JSON.stringify(seen));
      const ids = new Set();
      want.forEach(([[subject, type], data], i) => {
        assert.equal(seen[i].subject, subject, `event ${i}`);
        const e = envelope(seen[i].text, type);
        assert.deepEqual(e.data, data, `event ${i}`);
        ids.add(e.id);
      });
      assert.equal(ids.size, 4);
    } finally {
      sub.unsubscribe();
    }
  });

  test('start and stop are announced; without a trust bundle every request is unauthenticated', async () => {
    const seen = [];
    const sub = nc.subscribe('event.lifecycle.e2e-life.*', { callback: (_, m) => seen.push({ subject: m.subject, text: m.string() }) });
    await nc.flush();
    const life = await serve(dir, { name: 'life', env: { VELL_NATS_URL: nats.url, VELL_INSTANCE: 'e2e-life' } });
    try {
      assert.ok(await eventually(() => seen.length >= 1));
      assert.equal(seen[0].subject, 'event.lifecycle.e2e-life.start');
      assert.deepEqual(envelope(seen[0].text, 'event.lifecycle.v1').data, { version: VERSION });

      const r = await natsAsk(nc, natsSubject('e2e-life', 'get'), { id: 'x' }, { headers: { Authorization: `Bearer ${token}` } });
      assert.equal(r.text, errorText('unauthenticated', 'authz: unauthenticated'));
    } finally {
      assert.equal(await life.stop(), 0, life.stdout());
    }
    assert.ok(await eventually(() => seen.length >= 2), JSON.stringify(seen));
    sub.unsubscribe();
    assert.equal(seen.length, 2);
    assert.equal(seen[1].subject, 'event.lifecycle.e2e-life.stop');
    assert.deepEqual(envelope(seen[1].text, 'event.lifecycle.v1').data, {});
  });
});

test('with every slot taken a request is answered busy at once', async () => {
  const busy = await serve(dir, { name: 'busy', env: { ...keys.env, VELL_NATS_URL: nats.url, VELL_INSTANCE: 'e2e-busy', VELL_TEST_NATS_SLOTS: '1' } });
  try {
    const headers = { Authorization: `Bearer ${token}` };
    const items = Array.from({ length: 10000 }, (_, i) => item('bulk:1', String(i)));
    let settled = false;
    // The batch itself may meet a slot held by a get: it is sent again until it gets in.
    const sendBatch = async () => {
      for (;;) {
        const r = await natsAsk(nc, natsSubject('e2e-busy', 'append_batch'), { items }, { headers, timeout: 60000 });
        if (r.json?.error?.code !== 'busy') return r;
      }
    };
    const batch = sendBatch().finally(() => (settled = true));
    const gets = [];
    while (!settled) {
      gets.push(...(await Promise.all(Array.from({ length: 4 }, () => natsAsk(nc, natsSubject('e2e-busy', 'get'), { id: 'nothing' }, { headers })))));
    }
    assert.equal(ok(await batch).count, 10000);
    const BUSY = errorText('busy', 'server busy: too many concurrent requests');
    assert.ok(gets.some((r) => r.text === BUSY), `${gets.length} gets, none busy`);
    for (const r of gets) if (r.text !== BUSY) assert.equal(r.json.error?.code, 'not_found', r.text);
  } finally {
    assert.equal(await busy.stop(), 0, busy.stdout());
  }
});

test('a NATS outage degrades health while writes go on, and the service recovers', async () => {
  const own = await startNats();
  const out = await serve(dir, { name: 'outage', env: { ...keys.env, VELL_NATS_URL: own.url, VELL_INSTANCE: 'e2e-outage' } });
  const bearer = { Authorization: `Bearer ${token}` };
  const health = async () => {
    const res = await fetch(`${out.base}/healthz/detailed`, { headers: bearer });
    return { status: res.status, json: await res.json() };
  };
  const mcp = await httpSession(`${out.base}/mcp`, bearer);
  let client;
  try {
    let h = await health();
    assert.deepEqual([h.status, h.json.status, h.json.components.nats], [200, 'ok', { status: 'ok', url: own.url }]);

    await own.stop();
    assert.ok(await eventually(async () => (h = await health()).json.components.nats.status !== 'ok'), JSON.stringify(h));
    assert.deepEqual([h.status, h.json.status, h.json.components.nats], [200, 'degraded', { status: 'error', error: 'nats disconnected' }]);
    const minimal = await fetch(`${out.base}/healthz`);
    assert.deepEqual([minimal.status, await minimal.json()], [200, { status: 'degraded' }]);
    const during = await mcp.call('vell_append', item('outage:1', 'during'));
    assert.equal(during.isError, undefined, during.text);

    await own.start();
    assert.ok(await eventually(async () => (h = await health()).json.components.nats.status === 'ok', 15000), JSON.stringify(h));
    assert.deepEqual([h.status, h.json.status, h.json.components.nats], [200, 'ok', { status: 'ok', url: own.url }]);

    client = await connect({ servers: own.url, name: 'vell-e2e-outage' });
    const subject = (op) => natsSubject('e2e-outage', op);
    let reply;
    // The service subscribes again once it is back; its interest may reach the server a moment later.
    assert.ok(
      await eventually(async () => {
        try {
          // A retry after a lost reply finds the first write by its key.
          reply = await natsAsk(client, subject('append'), { ...item('outage:1', 'after'), idempotency_key: 'outage-after' }, { headers: bearer, timeout: 1000 });
          return true;
        } catch {
          return false;
        }
      }),
    );
    assert.equal(ok(reply).object, 'after');
    const found = ok(await natsAsk(client, subject('query'), { subject: 'outage:1' }, { headers: bearer }));
    assert.deepEqual(found.quads.map((q) => [q.object, q.ctx.provenance.channel]).sort(), [['after', 'nats'], ['during', 'mcp']]);
    assert.equal(out.child.exitCode, null);
  } finally {
    await client?.close();
    await mcp.close();
    assert.equal(await out.stop(), 0, out.stdout());
    await own.stop();
  }
});
