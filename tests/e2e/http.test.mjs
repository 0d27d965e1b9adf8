// The HTTP edge of `zul-vell serve` with plain fetch: health, the agent card, the router's
// 404, 405 and redirect answers, request identifiers, and the trust bundle read again on SIGHUP.
import assert from 'node:assert/strict';
import { copyFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { after, before, describe, test } from 'node:test';

import { auditLines, scratch, serve, trust } from './helpers.mjs';

const ULID = /^[0-9A-Z]{26}$/;

let dir, keys, srv, token;
before(async () => {
  dir = scratch();
  keys = await trust(dir);
  srv = await serve(dir, { name: 'http', env: keys.env });
  token = await keys.mint({ sub: 'monitor', scope: [] });
});
after(async () => {
  if (srv) assert.equal(await srv.stop(), 0, srv.stdout());
});

// A request to the service; the body comes back as text and, when it parses, as JSON.
async function call(path, init = {}, server = srv) {
  const res = await fetch(`${server.base}${path}`, { redirect: 'manual', ...init });
  const text = await res.text();
  let json;
  try {
    json = JSON.parse(text);
  } catch {
    json = undefined;
  }
  return { status: res.status, headers: res.headers, text, json };
}

const bearer = (t) => ({ headers: { Authorization: `Bearer ${t}` } });

describe('health', () => {
  test('/healthz needs no token', async () => {
    const r = await call('/healthz');
    assert.equal(r.status, 200);
    assert.equal(r.headers.get('content-type'), 'application/json');
    assert.equal(r.text, '{"status":"ok"}\n');
    const head = await call('/healthz', { method: 'HEAD' });
    assert.equal(head.status, 200);
    assert.equal(head.text, '');
  });

  test('loopback callers are never rate limited', async () => {
    const answers = await Promise.all(Array.from({ length: 90 }, () => call('/healthz')));
    assert.deepEqual(new Set(answers.map((r) => r.status)), new Set([200]));
  });

  test('/healthz/detailed refuses a request without a valid token and audits it', async () => {
    const cases = [
      { name: 'no token', init: {}, code: 'no_bearer' },
      { name: 'not a tessel', init: bearer('not-a-token'), code: 'unauthenticated' },
    ];
    for (const c of cases) {
      const r = await call('/healthz/detailed', c.init);
      assert.equal(r.status, 401, c.name);
      assert.equal(r.headers.get('content-type'), 'application/json', c.name);
      assert.deepEqual(r.json, { error: 'unauthenticated' }, c.name);
      const last = auditLines(srv.audit).at(-1);
      assert.deepEqual([last.event, last.channel, last.code, last.request_id], ['verify_failed', 'http', c.code, r.headers.get('x-request-id')], c.name);
    }
  });

  test('/healthz/detailed with a token of any scope reports every component', async () => {
    const r = await call('/healthz/detailed', bearer(token));
    assert.equal(r.status, 200, r.text);
    assert.equal(r.headers.get('content-type'), 'application/json');
    assert.equal(r.json.status, 'ok');
    assert.match(r.json.timestamp, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
    assert.ok(Math.abs(Date.parse(r.json.timestamp) - Date.now()) < 60000, r.json.timestamp);
    assert.deepEqual(r.json.components, { audit: { status: 'ok' }, db: { status: 'ok' }, disk: { status: 'ok' }, nats: { status: 'disabled' } });
    assert.deepEqual(Object.keys(r.json), ['status', 'timestamp', 'components']);
    assert.deepEqual(Object.keys(r.json.components), ['audit', 'db', 'disk', 'nats']);
  });

  test('a free-space threshold above what any disk has degrades the report', async () => {
    const low = await serve(dir, { name: 'low-disk', env: { ...keys.env, VELL_DISK_MIN_FREE_PCT: '101' } });
    try {
      const minimal = await call('/healthz', {}, low);
      assert.equal(minimal.status, 200);
      assert.deepEqual(minimal.json, { status: 'degraded' });
      const detailed = await call('/healthz/detailed', bearer(token), low);
      assert.equal(detailed.status, 200);
      assert.equal(detailed.json.status, 'degraded');
      assert.equal(detailed.json.components.disk.status, 'error');
      const text = detailed.json.components.disk.error;
      assert.match(text, /^low free space: \d{1,3}\.\d% on /);
      assert.ok(text.endsWith(`% on ${dir} (threshold 101%)`), text);
    } finally {
      assert.equal(await low.stop(), 0);
    }
  });
});

describe('routing', () => {
  test('an unknown path is 404', async () => {
    for (const path of ['/nope', '/healthz/', '/.well-known/', '/a2a-x']) {
      const r = await call(path);
      assert.equal(r.status, 404, path);
      assert.deepEqual(r.json, { error: 'not found' }, path);
    }
  });

  test('a method a route does not take is 405 with the methods it takes', async () => {
    for (const [method, path] of [['POST', '/healthz'], ['DELETE', '/healthz/detailed'], ['PUT', '/healthz']]) {
      const r = await call(path, { method });
      assert.equal(r.status, 405, `${method} ${path}`);
      assert.equal(r.headers.get('allow'), 'GET, HEAD', `${method} ${path}`);
      assert.deepEqual(r.json, { error: 'method not allowed' });
    }
  });

  test('/a2a is redirected to /a2a/', async () => {
    for (const method of ['GET', 'POST']) {
      const r = await call('/a2a', { method });
      assert.equal(r.status, 301, method);
      assert.equal(r.headers.get('location'), '/a2a/', method);
    }
  });

  test('the A2A endpoint needs a token', async () => {
    const body = JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'tasks/get', params: { id: 'x' } });
    const r = await call('/a2a/', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body });
    assert.equal(r.status, 401);
    assert.deepEqual(r.json, { error: 'unauthenticated' });
    assert.equal(auditLines(srv.audit).at(-1).channel, 'http');
  });

  test('every answer carries a request identifier, and an incoming one is echoed', async () => {
    const answers = await Promise.all([
      call('/healthz'),
      call('/healthz/detailed'),
      call('/healthz/detailed', bearer(token)),
      call('/nope'),
      call('/healthz', { method: 'POST' }),
      call('/a2a'),
      call('/a2a/', { method: 'POST' }),
      call('/.well-known/agent.json'),
    ]);
    const ids = answers.map((r) => r.headers.get('x-request-id'));
    for (const id of ids) assert.match(id, ULID);
    assert.equal(new Set(ids).size, ids.length);

    for (const path of ['/healthz', '/nope', '/healthz/detailed']) {
      const r = await call(path, { headers: { 'X-Request-Id': 'trace-42' } });
      assert.equal(r.headers.get('x-request-id'), 'trace-42', path);
    }
    assert.equal(auditLines(srv.audit).at(-1).request_id, 'trace-42');
  });
});

describe('agent card', () => {
  test('is served at both well-known paths with the default URL', async () => {
    const legacy = await call('/.well-known/agent.json');
    const current = await call('/.well-known/agent-card.json');
    for (const r of [legacy, current]) {
      assert.equal(r.status, 200);
      assert.equal(r.headers.get('content-type'), 'application/json');
    }
    assert.equal(legacy.text, current.text);
    assert.equal(current.json.url, `http://127.0.0.1:${srv.port}/a2a/`);
    assert.equal(current.json.version, '0.18.0');
    assert.equal(current.json.capabilities.streaming, false);
    assert.equal(current.json.securitySchemes['zul-tessel'].scheme, 'Bearer');
  });

  test('answers a cross-origin preflight and refuses other methods', async () => {
    const preflight = await call('/.well-known/agent-card.json', {
      method: 'OPTIONS',
      headers: { Origin: 'http://elsewhere.test', 'Access-Control-Request-Method': 'GET' },
    });
    assert.ok([200, 204].includes(preflight.status), String(preflight.status));
    assert.equal(preflight.headers.get('access-control-allow-origin'), '*');
    assert.equal(preflight.headers.get('access-control-allow-methods'), 'GET, OPTIONS');
    const post = await call('/.well-known/agent.json', { method: 'POST', body: '{}' });
    assert.equal(post.status, 405);
  });

  test('a listen address without a host is advertised on the loopback host', async () => {
    const other = await serve(dir, { name: 'any-host', listen: (port) => `:${port}` });
    try {
      assert.equal((await call('/.well-known/agent.json', {}, other)).json.url, `http://127.0.0.1:${other.port}/a2a/`);
    } finally {
      assert.equal(await other.stop(), 0);
    }
  });

  test('VELL_BASE_URL is advertised verbatim', async () => {
    const url = 'https://vell.example.test:8443/agents/a2a/';
    const other = await serve(dir, { name: 'base-url', env: { VELL_BASE_URL: url } });
    try {
      for (const path of ['/.well-known/agent.json', '/.well-known/agent-card.json']) {
        assert.equal((await call(path, {}, other)).json.url, url, path);
      }
    } finally {
      assert.equal(await other.stop(), 0);
    }
  });
});

test('SIGHUP reads the trust bundle again', async () => {
  const bundle = join(dir, 'rotating-bundle.json');
  copyFileSync(keys.bundle, bundle);
  const next = await trust(scratch());
  const other = await serve(dir, { name: 'rotate', env: { ...keys.env, VELL_TESSEL_TRUST_BUNDLE: bundle } });
  try {
    const newToken = await next.mint({ sub: 'monitor' });
    assert.equal((await call('/healthz/detailed', bearer(newToken), other)).status, 401);
    assert.equal((await call('/healthz/detailed', bearer(token), other)).status, 200);

    copyFileSync(next.bundle, bundle);
    other.child.kill('SIGHUP');
    const reloaded = () => other.logs().some((l) => l.msg === 'sighup: reloaded');
    for (let i = 0; i < 250 && !reloaded(); i++) await sleep(20);
    assert.ok(reloaded(), other.stdout());
    assert.equal((await call('/healthz/detailed', bearer(newToken), other)).status, 200);
    assert.equal((await call('/healthz/detailed', bearer(token), other)).status, 401);
  } finally {
    assert.equal(await other.stop(), 0);
  }
});
