// `zul-vell serve` as a remote MCP server: the official MCP client over its streamable HTTP
// transport on /mcp, the bearer token in a header of every request.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { StreamableHTTPError } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

import { auditLines, httpSession, scratch, seeded, serve, session, trust } from './helpers.mjs';

let dir, keys, srv, url;
before(async () => {
  dir = scratch();
  keys = await trust(dir);
  srv = await serve(dir, { name: 'mcp', env: { ...keys.env, VELL_DB_PATH: seeded(dir, 'building', 'mcp.db') } });
  url = `${srv.base}/mcp`;
});
after(async () => {
  if (srv) assert.equal(await srv.stop(), 0);
});

const bearer = (token) => ({ Authorization: `Bearer ${token}` });

// Whether err is the client's refusal of an HTTP answer with this status (and text).
const refusedWith = (status, text) => (err) => {
  assert.ok(err instanceof StreamableHTTPError, String(err));
  assert.equal(err.code, status, err.message);
  if (text) assert.match(err.message, text);
  return true;
};

describe('a session of the official client', () => {
  let s, headers;
  before(async () => {
    headers = bearer(await keys.mint({ sub: 'halvo' }));
    s = await httpSession(url, headers);
  });
  after(() => s.close());

  test('is opened with a session id and lists the tools serve-mcp lists', async () => {
    assert.match(s.transport.sessionId, /^[0-9a-f]{32}$/);
    assert.deepEqual(s.client.getServerVersion(), { name: 'zul-vell', version: '0.18.0' });
    const remote = await s.client.listTools();
    const local = await session({ args: ['--db', join(dir, 'stdio.db')], env: keys.env });
    try {
      assert.deepEqual(remote, await local.client.listTools());
    } finally {
      await local.close();
    }
    assert.equal(remote.tools.length, 10);
  });

  test('runs the nine tools of facts, metrics and audit', async () => {
    const appended = await s.call('vell_append', { subject: 'room:101', predicate: 'setpoint', object: '21', layer: 'state', reason: 'comfort' });
    assert.equal(appended.isError, undefined, appended.text);
    assert.deepEqual(appended.structuredContent, appended.json);
    assert.deepEqual(appended.json.ctx.provenance, { actor: 'tessel:agent:halvo', source: 'ai', channel: 'mcp', reason: 'comfort' });
    assert.deepEqual((await s.call('vell_get', { id: appended.json.id })).json, appended.json);

    const replaced = await s.call('vell_replace', { old_id: appended.json.id, subject: 'room:101', predicate: 'setpoint', object: '22', layer: 'state' });
    assert.equal(replaced.json.object, '22');
    const current = await s.call('vell_query', { subject: 'room:101', predicate: 'setpoint' });
    assert.deepEqual(current.json.quads.map((q) => q.id), [replaced.json.id]);
    assert.equal(current.json.total_count, 1);

    assert.equal((await s.call('vell_close', { id: replaced.json.id })).text, `Quad ${replaced.json.id} closed successfully`);
    assert.deepEqual((await s.call('vell_close', { id: replaced.json.id })).json, { already_closed: true, id: replaced.json.id });

    const n = (await s.call('vell_neighbors', { entity: 'floor:1', direction: 'inbound' })).json;
    assert.deepEqual(n.quads.map((q) => q.subject).sort(), ['mroom:1', 'room:101', 'room:102']);
    const t = (await s.call('vell_traverse', { entity: 'building:main', direction: 'inbound', depth: 1 })).json;
    assert.deepEqual([t.node_count, t.total_quads], [3, 7]);

    // serve counts its operations.
    const m = (await s.call('vell_metrics')).json;
    assert.equal(m.appends, 1);
    assert.equal(m.replaces, 1);
    const a = (await s.call('vell_audit_query', { channel: 'mcp', decision: 'allow', limit: 3 })).json;
    assert.deepEqual(a.records.map((r) => r.op), ['vell:audit_query', 'vell:metrics', 'vell:traverse']);
    assert.deepEqual(s.errors, []);
  });

  test('runs vell_search, which no counter counts', async () => {
    const counters = async () => {
      const m = (await s.call('vell_metrics')).json;
      assert.equal(Object.keys(m).length, 12);
      return ['appends', 'closes', 'replaces', 'queries', 'gets', 'neighbors', 'traverses'].map((k) => m[k]);
    };
    const before = await counters();
    const found = await s.call('vell_search', { text: 'hvac room' });
    assert.equal(found.isError, undefined, found.text);
    assert.deepEqual(found.structuredContent, found.json);
    assert.deepEqual(found.json.quads.map((q) => q.subject).sort(), ['room:101', 'room:102']);
    assert.equal(found.json.total_count, 2);
    assert.deepEqual(await counters(), before);
    const short = await s.call('vell_search', { text: 'ab' });
    assert.deepEqual([short.isError, short.text], [true, 'search: text must contain a word of at least 3 characters']);
  });

  test('checks the token of every request: a read-only one may read but not write', async () => {
    headers.Authorization = `Bearer ${await keys.mint({ sub: 'halvo', scope: ['vell:read:*'] })}`;
    assert.equal((await s.call('vell_query', { subject: 'room:101' })).isError, undefined);
    assert.equal((await s.call('vell_search', { text: 'room' })).isError, undefined);
    const denied = await s.call('vell_append', { subject: 's', predicate: 'p', object: 'o', layer: 'state' });
    assert.equal(denied.isError, true);
    assert.equal(denied.text, 'authz: permission denied: principal "tessel:agent:halvo" lacks scope for vell:append');
  });

  test('refuses an expired token on the next request of the live session', async () => {
    const now = Math.floor(Date.now() / 1000);
    headers.Authorization = `Bearer ${await keys.mint({ sub: 'halvo', iat: now - 7200, exp: now - 3600 })}`;
    await assert.rejects(s.call('vell_metrics'), refusedWith(401, /tessel expired/));
    // The session itself lives on for a valid token.
    headers.Authorization = `Bearer ${await keys.mint({ sub: 'halvo' })}`;
    assert.equal((await s.call('vell_metrics')).isError, undefined);
  });

  test("refuses another caller's use of the session id", async () => {
    const other = await httpSession(url, bearer(await keys.mint({ sub: 'mallory' })), { sessionId: s.transport.sessionId });
    try {
      await assert.rejects(other.call('vell_metrics'), refusedWith(404, /Session not found/));
    } finally {
      await other.close();
    }
    assert.equal((await s.call('vell_metrics')).isError, undefined);
  });
});

test('DELETE ends a session and its id is refused afterwards', async () => {
  const headers = bearer(await keys.mint({ sub: 'halvo' }));
  const s = await httpSession(url, headers);
  const id = s.transport.sessionId;
  assert.equal((await s.call('vell_metrics')).isError, undefined);
  await s.transport.terminateSession();
  await s.close();
  const again = await httpSession(url, headers, { sessionId: id });
  try {
    await assert.rejects(again.call('vell_metrics'), refusedWith(404));
  } finally {
    await again.close();
  }
});

test("a page of another origin is refused, the service's own is served", async () => {
  const token = await keys.mint({ sub: 'halvo' });
  await assert.rejects(httpSession(url, { ...bearer(token), Origin: 'http://evil.example' }), refusedWith(403, /Origin not allowed/));
  const own = await httpSession(url, { ...bearer(token), Origin: `http://localhost:${srv.port}` });
  try {
    assert.equal((await own.call('vell_metrics')).isError, undefined);
  } finally {
    await own.close();
  }
});

test('the transport answers plain HTTP requests', async () => {
  const token = await keys.mint({ sub: 'halvo' });
  const post = (body, extra = {}) =>
    fetch(url, {
      method: 'POST',
      headers: { ...bearer(token), 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream', ...extra },
      body: JSON.stringify(body),
    });
  const get = await fetch(url, { headers: { ...bearer(token), Accept: 'text/event-stream' } });
  assert.equal(get.status, 405);
  assert.equal(get.headers.get('allow'), 'POST, DELETE');

  const init = await post({ jsonrpc: '2.0', id: 1, method: 'initialize', params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'raw', version: '1' } } });
  assert.equal(init.status, 200);
  assert.equal(init.headers.get('content-type'), 'application/json');
  assert.match(init.headers.get('x-request-id'), /./);
  const id = init.headers.get('mcp-session-id');
  assert.equal((await init.json()).result.protocolVersion, '2025-06-18');

  const list = { jsonrpc: '2.0', id: 2, method: 'tools/list' };
  assert.equal((await post({ jsonrpc: '2.0', method: 'notifications/initialized' }, { 'Mcp-Session-Id': id })).status, 202);
  assert.equal((await post(list)).status, 400);
  assert.equal((await post(list, { 'Mcp-Session-Id': id, 'MCP-Protocol-Version': '1999-01-01' })).status, 400);
  assert.equal((await post([list], { 'Mcp-Session-Id': id })).status, 400);
  assert.equal((await post(list, { 'Mcp-Session-Id': id, Accept: 'application/json' })).status, 406);
  const listed = await post(list, { 'Mcp-Session-Id': id, 'MCP-Protocol-Version': '2025-06-18' });
  assert.equal(listed.status, 200);
  assert.equal((await listed.json()).result.tools.length, 10);

  const anonymous = await fetch(url, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(list) });
  assert.equal(anonymous.status, 401);
  assert.deepEqual(await anonymous.json(), { error: 'unauthenticated' });
});

test('the audit trail holds every decision with its channel', async () => {
  const lines = auditLines(srv.audit);
  const mcp = lines.filter((r) => r.channel === 'mcp');
  const events = new Set(mcp.map((r) => `${r.event} ${r.op}`));
  for (const op of ['append', 'replace', 'query', 'get', 'close', 'neighbors', 'traverse', 'metrics', 'audit_query', 'search'])
    assert.ok(events.has(`allowed vell:${op}`), op);
  assert.ok(events.has('permission_denied vell:append'));
  for (const r of mcp.filter((r) => r.event === 'allowed')) {
    assert.match(r.principal, /^tessel:agent:halvo$/);
    assert.match(r.request_id, /./);
  }
  const writes = lines.filter((r) => r.event === 'mutation');
  assert.ok(writes.length >= 3);
  // Tokens refused at the door are recorded by the bearer check in front of the endpoint.
  assert.ok(lines.some((r) => r.event === 'verify_failed' && r.code === 'tessel expired' && r.channel === 'http'));
  assert.ok(lines.some((r) => r.event === 'verify_failed' && r.code === 'no_bearer'));
});
