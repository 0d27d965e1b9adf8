// `zul-vell serve-mcp` driven by the official MCP client over stdio.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { once } from 'node:events';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { before, describe, test } from 'node:test';

import { BIN, auditLines, scratch, seeded, session, trust } from './helpers.mjs';

const TOOLS = {
  vell_append: ['subject', 'predicate', 'object', 'layer'],
  vell_replace: ['old_id', 'subject', 'predicate', 'object', 'layer'],
  vell_query: undefined,
  vell_get: ['id'],
  vell_close: ['id'],
  vell_neighbors: ['entity'],
  vell_traverse: ['entity'],
  vell_metrics: undefined,
  vell_audit_query: undefined,
  vell_search: ['text'],
};

let dir, keys;
before(async () => {
  dir = scratch();
  keys = await trust(dir);
});

describe('a session with a token', () => {
  let s, db, audit;
  before(async () => {
    db = seeded(dir, 'building');
    audit = join(dir, 'tools-audit.jsonl');
    s = await session({
      args: ['--db', db],
      env: { ...keys.env, VELL_AUDIT_LOG: audit },
      meta: { zul_tessel: await keys.mint({ sub: 'halvo' }) },
    });
  });

  test('lists the ten tools with closed input schemas', async () => {
    assert.deepEqual(s.client.getServerVersion(), { name: 'zul-vell', version: '0.18.0' });
    const { tools } = await s.client.listTools();
    assert.deepEqual(
      tools.map((t) => t.name),
      Object.keys(TOOLS),
    );
    for (const t of tools) {
      assert.equal(t.inputSchema.type, 'object', t.name);
      assert.equal(t.inputSchema.additionalProperties, false, t.name);
      assert.deepEqual(t.inputSchema.required, TOOLS[t.name], t.name);
    }
    const get = tools.find((t) => t.name === 'vell_get');
    assert.equal(get.description, 'Retrieve a specific quad by its ULID. Returns the complete quad including context and provenance.');
    assert.deepEqual(get.inputSchema.properties, { id: { type: 'string', description: 'Quad ULID (26-character string)' } });
    const search = tools.find((t) => t.name === 'vell_search');
    assert.match(search.description, /do not know the exact subject, predicate or object/);
    assert.match(search.description, /use vell_query instead/);
    assert.deepEqual(Object.keys(search.inputSchema.properties), ['text', 'layer', 'valid_at', 'include_closed', 'limit']);
  });

  test('appends, gets, replaces and closes', async () => {
    const appended = await s.call('vell_append', { subject: 'room:101', predicate: 'setpoint', object: '21', layer: 'state', reason: 'comfort' });
    assert.equal(appended.isError, undefined);
    assert.deepEqual(appended.structuredContent, appended.json);
    assert.deepEqual(appended.json.ctx.provenance, { actor: 'tessel:agent:halvo', source: 'ai', channel: 'mcp', reason: 'comfort' });
    assert.deepEqual((await s.call('vell_get', { id: appended.json.id })).json, appended.json);

    const replaced = await s.call('vell_replace', { old_id: appended.json.id, subject: 'room:101', predicate: 'setpoint', object: '22', layer: 'state' });
    const seen = await s.call('vell_get', { id: replaced.json.id });
    assert.equal(seen.json.object, '22');
    assert.equal((await s.call('vell_get', { id: appended.json.id })).json.ctx.valid_to, seen.json.ctx.valid_from);

    const first = await s.call('vell_close', { id: replaced.json.id });
    assert.equal(first.text, `Quad ${replaced.json.id} closed successfully`);
    assert.equal(first.isError, undefined);
    assert.equal(first.structuredContent, undefined);
    const second = await s.call('vell_close', { id: replaced.json.id });
    assert.deepEqual(second.json, { already_closed: true, id: replaced.json.id });
    assert.equal(second.isError, undefined);
  });

  test('queries page by cursor and at a point in time', async () => {
    for (let i = 0; i < 5; i++) await s.call('vell_append', { subject: 'meter:page', predicate: 'reading', object: String(i), layer: 'state' });
    const pages = [];
    let after;
    do {
      const page = (await s.call('vell_query', { subject: 'meter:page', limit: 2, ...(after ? { after } : {}) })).json;
      assert.equal(page.total_count, 5);
      pages.push(page.quads.map((q) => q.object));
      after = page.next_cursor;
    } while (after);
    assert.deepEqual(pages, [['0', '1'], ['2', '3'], ['4']]);

    await s.call('vell_append', {
      subject: 'lamp:1', predicate: 'state', object: 'on', layer: 'state',
      valid_from: '2024-01-01T00:00:00Z', valid_to: '2024-02-01T00:00:00Z',
    });
    const during = await s.call('vell_query', { subject: 'lamp:1', valid_at: '2024-01-15T12:00:00.5+02:00' });
    assert.deepEqual(during.json.quads.map((q) => q.object), ['on']);
    const after_end = await s.call('vell_query', { subject: 'lamp:1', valid_at: '2024-02-01T00:00:00Z' });
    assert.deepEqual(after_end.json, { quads: [], total_count: 0 });
    const bad = await s.call('vell_query', { valid_at: '2024-01-01' });
    assert.equal(bad.isError, true);
    assert.equal(bad.text, 'invalid timestamp for valid_at: expected RFC3339');
  });

  test('walks the building graph', async () => {
    const n = (await s.call('vell_neighbors', { entity: 'floor:1', direction: 'inbound' })).json;
    assert.equal(n.total_count, 3);
    assert.deepEqual(n.quads.map((q) => q.subject).sort(), ['mroom:1', 'room:101', 'room:102']);
    assert.match(n.valid_at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);

    const t = (await s.call('vell_traverse', { entity: 'building:main', direction: 'inbound', depth: 1 })).json;
    assert.equal(t.total_quads, 7);
    assert.equal(t.node_count, 3);
    assert.deepEqual(t.nodes.map((node) => `${node.entity}@${node.depth}`).sort(), ['building:main@0', 'floor:1@1', 'floor:2@1']);
  });

  test('searches the facts by their words', async () => {
    const subjects = (r) => r.json.quads.map((q) => q.subject).sort();
    const hvac = await s.call('vell_search', { text: 'HVAC' });
    assert.deepEqual(hvac.structuredContent, hvac.json);
    assert.equal(hvac.json.total_count, 5);
    assert.deepEqual(subjects(hvac), ['device:ahu-1', 'room:101', 'room:102', 'zone:hvac-1f', 'zone:hvac-1f']);
    assert.deepEqual(subjects(await s.call('vell_search', { text: 'hvac room' })), ['room:101', 'room:102']);
    const state = (await s.call('vell_search', { text: 'hvac', layer: 'state', limit: 1 })).json;
    assert.deepEqual([state.total_count, state.quads[0].predicate], [1, 'effectiveMode']);

    await s.call('vell_append', {
      subject: 'boiler:7', predicate: 'state', object: 'firing', layer: 'state',
      valid_from: '2024-01-01T00:00:00Z', valid_to: '2024-02-01T00:00:00Z',
    });
    assert.deepEqual((await s.call('vell_search', { text: 'boiler firing' })).json, { quads: [], total_count: 0 });
    assert.equal((await s.call('vell_search', { text: 'boiler', include_closed: true })).json.total_count, 1);
    assert.equal((await s.call('vell_search', { text: 'boiler', valid_at: '2024-01-15T12:00:00+02:00' })).json.total_count, 1);

    const short = await s.call('vell_search', { text: 'a b "' });
    assert.deepEqual([short.isError, short.text], [true, 'search: text must contain a word of at least 3 characters']);
    const missing = await s.call('vell_search', {});
    assert.deepEqual([missing.isError, missing.text], [true, "validating \"arguments\": Missing required property 'text'."]);
  });

  test('reads zero metrics and the audit trail newest first', async () => {
    const m = (await s.call('vell_metrics')).json;
    for (const key of ['appends', 'closes', 'replaces', 'queries', 'gets', 'neighbors', 'traverses']) assert.equal(m[key], 0, key);

    const a = (await s.call('vell_audit_query', { limit: 0 })).json;
    assert.equal(a.count, a.records.length);
    assert.equal(a.records[0].event, 'allowed');
    assert.equal(a.records[0].op, 'vell:audit_query');
    const times = a.records.map((r) => Date.parse(r.timestamp));
    assert.deepEqual(times, [...times].sort((x, y) => y - x));
    const writes = (await s.call('vell_audit_query', { op: 'vell:replace', decision: 'ok' })).json;
    assert.equal(writes.count, 1);
    assert.equal(writes.records[0].event, 'mutation');
    assert.equal(writes.records[0].principal, 'tessel:agent:halvo');
  });

  test('wrote only protocol messages to standard output and kept the token out of the logs', async () => {
    assert.deepEqual(s.errors, []);
    assert.match(s.stderr(), /"msg":"mcp.tool"/);
    assert.doesNotMatch(s.stderr(), /eyJ/);
    await s.close();
  });
});

describe('refusals', () => {
  const refused = async ({ env, meta, tool = 'vell_metrics', args = {} }) => {
    const audit = join(dir, `audit-${Math.random().toString(36).slice(2)}.jsonl`);
    const s = await session({ args: ['--db', join(dir, 'refusals.db')], env: { ...env, VELL_AUDIT_LOG: audit }, meta });
    try {
      const r = await s.call(tool, args);
      return { r, audit: auditLines(audit) };
    } finally {
      await s.close();
    }
  };

  test('authentication failures answer with their codes and are audited', async () => {
    const expired = await keys.mint({ iat: Math.floor(Date.now() / 1000) - 7200, exp: Math.floor(Date.now() / 1000) - 3600 });
    const cases = [
      { name: 'no token', env: keys.env, meta: undefined, text: 'unauthenticated', reason: 'authz: unauthenticated' },
      { name: 'expired', env: keys.env, meta: { zul_tessel: expired }, text: 'tessel expired', reason: 'authz: tessel expired: tessel: tessel has expired' },
      { name: 'no trust bundle', env: {}, meta: { zul_tessel: await keys.mint() }, text: 'auth not configured', reason: 'authz: verifier not configured' },
    ];
    for (const c of cases) {
      const { r, audit } = await refused(c);
      assert.equal(r.isError, true, c.name);
      assert.equal(r.text, c.text, c.name);
      assert.equal(audit.length, 1, c.name);
      assert.equal(audit[0].event, 'verify_failed', c.name);
      assert.equal(audit[0].code, c.text, c.name);
      assert.equal(audit[0].channel, 'mcp', c.name);
      assert.equal(audit[0].reason, c.reason, c.name);
      assert.match(audit[0].request_id, /^[0-9A-Z]{26}$/, c.name);
    }
  });

  test('a missing scope is refused and audited', async () => {
    const { r, audit } = await refused({
      env: keys.env,
      meta: { zul_tessel: await keys.mint({ sub: 'reader', scope: ['vell:read:*'] }) },
      tool: 'vell_append',
      args: { subject: 's', predicate: 'p', object: 'o', layer: 'state' },
    });
    assert.equal(r.isError, true);
    assert.equal(r.text, 'authz: permission denied: principal "tessel:agent:reader" lacks scope for vell:append');
    assert.deepEqual(audit.map((a) => [a.event, a.op, a.principal]), [['permission_denied', 'vell:append', 'tessel:agent:reader']]);
  });

  test('an undeclared argument fails schema validation before authentication', async () => {
    const { r, audit } = await refused({ env: keys.env, tool: 'vell_get', args: { id: 'x', actor: 'tessel:agent:mallory' } });
    assert.equal(r.isError, true);
    assert.ok(r.text.startsWith('validating "arguments": '), r.text);
    assert.deepEqual(audit, []);
  });
});

test("a session's token is verified once", async () => {
  // The token expires a few seconds in; calls after that still pass on the first verification,
  // while a new session presenting the same token is refused.
  const now = Math.floor(Date.now() / 1000);
  const exp = now + 3;
  const token = await keys.mint({ iat: now - 1, exp });
  const env = { ...keys.env, VELL_TESSEL_CLOCK_SKEW: '1ms' };
  const db = join(dir, 'once.db');
  const s = await session({ args: ['--db', db], env, meta: { zul_tessel: token } });
  try {
    assert.equal((await s.call('vell_metrics')).isError, undefined);
    while (Date.now() < (exp + 1.2) * 1000) await sleep(100);
    assert.equal((await s.call('vell_metrics')).isError, undefined);
    assert.equal((await s.call('vell_query')).isError, undefined);
  } finally {
    await s.close();
  }
  const fresh = await session({ args: ['--db', db], env, meta: { zul_tessel: token } });
  try {
    assert.equal((await fresh.call('vell_metrics')).text, 'tessel expired');
  } finally {
    await fresh.close();
  }
});

test('VELL_MCP_TESSEL authenticates a plain SDK client', async () => {
  const token = await keys.mint({ sub: 'host', type: 'human' });
  const db = join(dir, 'env.db');
  const s = await session({ args: [db], env: { ...keys.env, VELL_MCP_TESSEL: token } });
  let id;
  try {
    const r = await s.call('vell_append', { subject: 'note:1', predicate: 'text', object: 'hello', layer: 'meta' });
    assert.equal(r.isError, undefined, r.text);
    assert.deepEqual(r.json.ctx.provenance, { actor: 'tessel:human:host', source: 'human', channel: 'mcp' });
    id = r.json.id;
    assert.equal(s.stderr().includes(token), false);
  } finally {
    await s.close();
  }
  // The bare path and --db name the same database.
  const again = await session({ args: ['--db', db], env: { ...keys.env, VELL_MCP_TESSEL: token } });
  try {
    assert.equal((await again.call('vell_get', { id })).json.object, 'hello');
  } finally {
    await again.close();
  }
});

test('serve-mcp without a database path fails with the usage text', () => {
  for (const args of [['serve-mcp'], ['serve-mcp', '--db']]) {
    const r = spawnSync(BIN, args, { encoding: 'utf8', input: '' });
    assert.equal(r.status, 1);
    assert.equal(r.stdout, '');
    const line = JSON.parse(r.stderr.trim().split('\n').at(-1));
    assert.equal(line.msg, 'serve-mcp failed');
    assert.equal(line.error, 'usage: zul-vell serve-mcp --db path/to/quads.db');
  }
});

test('SIGTERM ends serve-mcp with the cancellation', async () => {
  const child = spawn(BIN, ['serve-mcp', '--db', join(dir, 'signal.db')], { stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (d) => (stderr += d));
  const exited = once(child, 'exit');
  await new Promise((resolve, reject) => {
    child.stderr.on('data', () => stderr.includes('starting MCP server') && resolve());
    exited.then(() => reject(new Error(`exited early: ${stderr}`)));
  });
  child.kill('SIGTERM');
  const [code] = await exited;
  assert.equal(code, 1);
  const last = JSON.parse(stderr.trim().split('\n').at(-1));
  assert.deepEqual([last.level, last.msg, last.error], ['ERROR', 'serve-mcp failed', 'context canceled']);
});
