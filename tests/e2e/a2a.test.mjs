// `zul-vell serve` as an A2A agent, driven by the official A2A client: the card is resolved
// from the base URL alone, commands go out as messages with a bearer tessel, and every
// outcome comes back as a task.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { after, before, describe, test } from 'node:test';

import { TaskNotFoundError } from '@a2a-js/sdk/client';

import { a2aClient, auditLines, scratch, seeded, serve, trust } from './helpers.mjs';

const EXPECTED_JSON = 'Error: expected JSON command with "action" field, e.g. {"action":"query","subject":"tom"}';

// A client for the agent at base whose every request carries the token.
async function agent(base, token) {
  const client = await a2aClient(base, token);
  return {
    client,
    // Sends the texts as the parts of one message; returns the task.
    async send(...texts) {
      const task = await client.sendMessage({
        message: { kind: 'message', role: 'user', messageId: randomUUID(), parts: texts.map((text) => ({ kind: 'text', text })) },
      });
      assert.equal(task.kind, 'task');
      return task;
    },
    // Sends one command; returns the artifact text of the completed task.
    async runText(command) {
      const task = await this.send(JSON.stringify(command));
      assert.equal(task.status.state, 'completed', task.status.message?.parts?.[0]?.text);
      assert.equal(task.artifacts.length, 1);
      assert.equal(task.artifacts[0].parts.length, 1);
      return task.artifacts[0].parts[0].text;
    },
    // The same, parsed.
    async run(command) {
      return JSON.parse(await this.runText(command));
    },
    // Sends one command; returns the error text of the failed task.
    async refused(command) {
      const task = await this.send(typeof command === 'string' ? command : JSON.stringify(command));
      assert.equal(task.status.state, 'failed');
      assert.equal(task.status.message.role, 'agent');
      assert.equal(task.artifacts, undefined);
      return task.status.message.parts[0].text;
    },
  };
}

let dir, keys, srv, halvo;
before(async () => {
  dir = scratch();
  keys = await trust(dir);
  srv = await serve(dir, { name: 'a2a', env: { ...keys.env, VELL_DB_PATH: seeded(dir, 'building') } });
  halvo = await agent(srv.base, await keys.mint({ sub: 'halvo' }));
});
after(async () => {
  if (srv) assert.equal(await srv.stop(), 0, srv.stdout());
});

test('the card resolved from the base URL names the JSON-RPC endpoint', async () => {
  const card = await halvo.client.getAgentCard();
  assert.equal(card.url, `${srv.base}/a2a/`);
  assert.equal(card.name, 'ZUL Vell — Knowledge Engine');
  assert.equal(card.protocolVersion, '0.3');
  assert.deepEqual(
    card.skills.map((s) => s.id),
    ['query', 'append', 'replace', 'close', 'get', 'neighbors', 'traverse', 'search'],
  );
  const search = card.skills.at(-1);
  assert.equal(search.name, 'Search Knowledge');
  assert.deepEqual(search.security, [{ 'zul-tessel': ['vell:read:*'] }]);
  assert.equal(JSON.parse(search.examples[0]).action, 'search');
  assert.deepEqual(card.security, [{ 'zul-tessel': ['vell:read:*'] }, { 'zul-tessel': ['vell:write:*'] }]);
});

describe('fact commands', () => {
  test('append, get, query, replace, close and close again', async () => {
    const appended = await halvo.run({ action: 'append', subject: 'ahu:7', predicate: 'supplyTemp', object: '18', layer: 'state', reason: 'commissioning' });
    assert.match(appended.id, /^[0-9A-Z]{26}$/);
    assert.deepEqual(appended.ctx.provenance, { actor: 'tessel:agent:halvo', source: 'ai', channel: 'a2a', reason: 'commissioning' });
    assert.deepEqual(await halvo.run({ action: 'get', id: appended.id }), appended);

    const found = await halvo.run({ action: 'query', subject: 'ahu:7' });
    assert.deepEqual(found, { count: 1, next_cursor: '', quads: [appended], total_count: 1 });

    const replaced = await halvo.run({ action: 'replace', old_id: appended.id, subject: 'ahu:7', predicate: 'supplyTemp', object: '19', layer: 'state' });
    assert.equal(replaced.object, '19');
    assert.equal(replaced.ctx.provenance.channel, 'a2a');
    const old = await halvo.run({ action: 'get', id: appended.id });
    assert.equal(old.ctx.valid_to, replaced.ctx.valid_from);
    assert.deepEqual((await halvo.run({ action: 'query', subject: 'ahu:7' })).quads.map((q) => q.object), ['19']);

    assert.equal(await halvo.runText({ action: 'close', id: replaced.id }), `{"status":"closed","id":"${replaced.id}"}`);
    assert.equal(await halvo.refused({ action: 'close', id: replaced.id }), 'Error: store: quad already closed');
    assert.equal((await halvo.run({ action: 'query', subject: 'ahu:7' })).total_count, 0);
    assert.equal((await halvo.run({ action: 'query', subject: 'ahu:7', include_closed: true })).total_count, 2);
  });

  test('neighbors and traverse walk the seeded building', async () => {
    const n = await halvo.run({ action: 'neighbors', entity: 'floor:1', direction: 'inbound' });
    assert.equal(n.entity, 'floor:1');
    assert.equal(n.direction, 'inbound');
    assert.equal(n.total_count, 3);
    assert.deepEqual(n.quads.map((q) => q.subject).sort(), ['mroom:1', 'room:101', 'room:102']);
    assert.match(n.valid_at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);

    const t = await halvo.run({ action: 'traverse', entity: 'building:main', direction: 'inbound', depth: 1 });
    assert.equal(t.root, 'building:main');
    assert.equal(t.depth, 1);
    assert.equal(t.total_quads, 7);
    assert.equal(t.node_count, 3);
    assert.deepEqual(t.nodes.map((node) => `${node.entity}@${node.depth}`).sort(), ['building:main@0', 'floor:1@1', 'floor:2@1']);
  });

  test('search finds facts by their words, for a read-only caller too', async () => {
    const searcher = await agent(srv.base, await keys.mint({ sub: 'searcher', scope: ['vell:read:*'] }));
    const hvac = await searcher.run({ action: 'search', text: 'HVAC', include_closed: 'yes' });
    assert.equal(hvac.total_count, 5);
    assert.deepEqual(hvac.quads.map((q) => q.subject).sort(), ['device:ahu-1', 'room:101', 'room:102', 'zone:hvac-1f', 'zone:hvac-1f']);
    const rooms = await halvo.run({ action: 'search', text: 'hvac room', limit: 1.5 });
    assert.equal(rooms.total_count, 1);
    assert.deepEqual(Object.keys(rooms), ['quads', 'total_count']);
    assert.deepEqual(await halvo.run({ action: 'search', text: 'hvac', layer: 'state' }).then((r) => r.quads.map((q) => q.predicate)), ['effectiveMode']);
    assert.equal(await halvo.refused({ action: 'search', text: 'ab' }), 'Error: search: text must contain a word of at least 3 characters');
    const last = auditLines(srv.audit).filter((a) => a.op === 'vell:search').at(-1);
    assert.deepEqual([last.event, last.channel, last.principal], ['allowed', 'a2a', 'tessel:agent:halvo']);
  });

  test('a command split over two text parts is joined before decoding', async () => {
    const task = await halvo.send('{"action":"neighbors",', '"entity":"floor:2","direction":"inbound"}');
    assert.equal(task.status.state, 'completed', task.status.message?.parts?.[0]?.text);
    assert.equal(JSON.parse(task.artifacts[0].parts[0].text).entity, 'floor:2');
  });
});

describe('refused commands', () => {
  test('texts that are no command and unknown actions fail the task without an audit record', async () => {
    const before = auditLines(srv.audit).length;
    for (const text of ['hello', '[1,2]', '', '{"action":"query"']) assert.equal(await halvo.refused(text), EXPECTED_JSON, text);
    assert.equal(
      await halvo.refused({ action: 'delete' }),
      'Error: unknown action "delete" — supported: append, replace, query, get, close, neighbors, traverse, search',
    );
    assert.equal(auditLines(srv.audit).length, before);
  });

  test('a read-only token cannot append, and the refusal is audited on the a2a channel', async () => {
    const reader = await agent(srv.base, await keys.mint({ sub: 'reader', scope: ['vell:read:*'] }));
    assert.equal(
      await reader.refused({ action: 'append', subject: 's', predicate: 'p', object: 'o', layer: 'state' }),
      'Error: authz: permission denied: principal "tessel:agent:reader" lacks scope for vell:append',
    );
    const denied = auditLines(srv.audit).filter((a) => a.principal === 'tessel:agent:reader');
    assert.deepEqual(
      denied.map((a) => [a.event, a.decision, a.op, a.channel]),
      [['permission_denied', 'deny', 'vell:append', 'a2a']],
    );
    assert.match(denied[0].request_id, /^[0-9A-Z]{26}$/);
    // Its reads still pass.
    assert.equal((await reader.run({ action: 'query', subject: 'nobody' })).total_count, 0);
  });

  test('a caller-supplied identity is refused and audited', async () => {
    assert.equal(
      await halvo.refused({ action: 'append', subject: 's', predicate: 'p', object: 'o', layer: 'state', actor: null }),
      'Error: field "actor" removed in zul-vell Phase B; identity is now derived from the authenticated tessel. See spec/auth-zul-tessel-integration.',
    );
    const last = auditLines(srv.audit).at(-1);
    assert.deepEqual([last.event, last.channel, last.principal], ['caller_field_rejected', 'a2a', 'tessel:agent:halvo']);
  });
});

describe('tasks', () => {
  test("a caller reads its own task back, and another caller's task is not found", async () => {
    const task = await halvo.send(JSON.stringify({ action: 'query', subject: 'floor:1' }));
    const again = await halvo.client.getTask({ id: task.id });
    assert.equal(again.id, task.id);
    assert.equal(again.contextId, task.contextId);
    assert.equal(again.status.state, 'completed');
    assert.deepEqual(again.artifacts, task.artifacts);

    const other = await agent(srv.base, await keys.mint({ sub: 'mallory' }));
    await assert.rejects(other.client.getTask({ id: task.id }), TaskNotFoundError);
    // The same subject with a new token is the same owner.
    const halvoAgain = await agent(srv.base, await keys.mint({ sub: 'halvo' }));
    assert.equal((await halvoAgain.client.getTask({ id: task.id })).id, task.id);
  });

  test('decisions and writes are audited on the a2a channel', async () => {
    const records = auditLines(srv.audit);
    const allowed = records.filter((a) => a.event === 'allowed');
    assert.ok(allowed.length > 10);
    for (const a of allowed) assert.equal(a.channel, 'a2a');
    assert.ok(allowed.some((a) => a.op === 'vell:traverse' && a.principal === 'tessel:agent:halvo'));
    const mutations = records.filter((a) => a.event === 'mutation');
    assert.deepEqual(
      mutations.map((a) => [a.op, a.principal]),
      [
        ['vell:append', 'tessel:agent:halvo'],
        ['vell:replace', 'tessel:agent:halvo'],
        ['vell:close', 'tessel:agent:halvo'],
      ],
    );
  });
});
