// A bounded soak of one `serve` process: MCP sessions over /mcp opened and closed over time,
// A2A messages and NATS requests, writes and reads from all three at once. The process's
// private resident memory must level off and its file descriptors must come back to where they
// were after the warm-up. SOAK_SECONDS sets the length of the run (20 s here, minutes in
// `make soak`).
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { readFileSync, readdirSync } from 'node:fs';
import { setTimeout as sleep } from 'node:timers/promises';
import { after, before, test } from 'node:test';

import { connect } from '@nats-io/transport-node';

import { a2aClient, httpSession, natsAsk, natsSubject, scratch, seeded, serve, startNats, trust } from './helpers.mjs';

const SECONDS = Number(process.env.SOAK_SECONDS || 20);
const WARMUP_MS = Math.min(10000, Math.max(3000, SECONDS * 100)); // traffic before the baseline
const SAMPLE_MS = Math.max(1000, (SECONDS * 1000) / 10);
const FD_SLACK = 5;
const MB = 1 << 20;

// Concurrent drivers per surface; together well under the NATS admission queue (8 per core,
// at least 8), so no request is answered "busy".
const MCP_WORKERS = 3;
const MCP_CALLS_PER_SESSION = 12;
const A2A_WORKERS = 2;
const NATS_WORKERS = 3;
// Facts go to a fixed set of subjects and most are closed again, so reads stay the same size.
const SUBJECTS = 40;

// Resident memory in bytes and open descriptors of process pid. rss (VmRSS) is anon, the heap
// and stacks, plus file: pages of the mapped database and WAL index, which come and go with
// checkpoints and grow with the data. A leak shows in anon, so that is what must level off.
function measure(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const kb = (key) => Number(status.match(new RegExp(`^${key}:\\s+(\\d+) kB`, 'm'))[1]);
  return { rss: kb('VmRSS') * 1024, anon: kb('RssAnon') * 1024, file: (kb('RssFile') + kb('RssShmem')) * 1024, fds: readdirSync(`/proc/${pid}/fd`).length };
}

let dir, keys, nats, srv, nc;
before(async () => {
  dir = scratch();
  keys = await trust(dir);
  nats = await startNats();
  srv = await serve(dir, { name: 'soak', env: { ...keys.env, VELL_NATS_URL: nats.url, VELL_DB_PATH: seeded(dir, 'building', 'soak.db') } });
  nc = await connect({ servers: nats.url, name: 'vell-soak' });
});
after(async () => {
  await nc?.close();
  if (srv) assert.equal(await srv.stop(), 0, srv.stdout());
  await nats?.stop();
});

// An A2A client whose every request carries the token; run() sends one command and returns
// the parsed artifact of the completed task.
async function a2aAgent(base, token) {
  const client = await a2aClient(base, token);
  return {
    async run(command) {
      const task = await client.sendMessage({
        message: { kind: 'message', role: 'user', messageId: randomUUID(), parts: [{ kind: 'text', text: JSON.stringify(command) }] },
      });
      if (task.kind !== 'task' || task.status.state !== 'completed') throw new Error(`a2a ${command.action}: ${JSON.stringify(task.status ?? task)}`);
      return JSON.parse(task.artifacts[0].parts[0].text);
    },
  };
}

test('memory levels off and no descriptor leaks under mixed MCP, A2A and NATS traffic', async () => {
  const pid = srv.child.pid;
  const token = await keys.mint({ sub: 'soak' });
  const bearer = { Authorization: `Bearer ${token}` };
  const url = `${srv.base}/mcp`;

  let running = true;
  const counts = { mcp: 0, a2a: 0, nats: 0, sessions: 0 };
  const failures = [];
  const total = () => counts.mcp + counts.a2a + counts.nats;
  const fact = (n) => ({ subject: `soak:${n % SUBJECTS}`, predicate: 'reading', object: String(n), layer: 'state' });

  // One fact's life through a surface: append, read it back, replace it, query, close.
  // op(name, args) performs one operation and returns its data.
  async function cycle(op, n) {
    const a = await op('append', fact(n));
    await op('get', { id: a.id });
    const r = await op('replace', { old_id: a.id, ...fact(n + 1) });
    await op('query', { subject: fact(n).subject, limit: 10 });
    await op('close', { id: r.id });
  }

  async function mcpWorker(w) {
    for (let n = w * 1e6; running; ) {
      const s = await httpSession(url, bearer);
      counts.sessions++;
      try {
        for (let i = 0; i < MCP_CALLS_PER_SESSION && running; i += 5, n += 2) {
          await cycle(async (name, args) => {
            const res = await s.call(`vell_${name}`, args);
            if (res.isError) throw new Error(`mcp ${name}: ${res.text}`);
            counts.mcp++;
            return res.json;
          }, n);
        }
        await s.call('vell_traverse', { entity: 'building:main', direction: 'inbound', depth: 2 });
        counts.mcp++;
      } finally {
        await s.transport.terminateSession();
        await s.close();
      }
      if (s.errors.length > 0) throw s.errors[0];
    }
  }

  async function a2aWorker(w) {
    const agent = await a2aAgent(srv.base, token);
    for (let n = (10 + w) * 1e6; running; n += 2) {
      await cycle(async (action, args) => {
        const data = await agent.run({ action, ...args });
        counts.a2a++;
        return data;
      }, n);
      await agent.run({ action: 'search', text: 'hvac room', limit: 5 });
      counts.a2a++;
    }
  }

  async function natsWorker(w) {
    for (let n = (20 + w) * 1e6; running; n += 2) {
      const op = async (name, args) => {
        const reply = await natsAsk(nc, natsSubject('e2e', name), args, { headers: bearer });
        if (reply.json.ok !== true) throw new Error(`nats ${name}: ${reply.text}`);
        counts.nats++;
        return reply.json.data;
      };
      await cycle(op, n);
      if (n % 10 === 0) {
        const batch = await op('append_batch', { items: Array.from({ length: 10 }, (_, i) => fact(n + i)) });
        for (const q of batch.quads) await op('close', { id: q.id });
      }
      await op('neighbors', { entity: 'floor:1', direction: 'inbound' });
    }
  }

  const guard = (name, work) =>
    work().catch((err) => {
      failures.push(`${name}: ${err.stack ?? err}`);
    });
  const workers = [
    ...Array.from({ length: MCP_WORKERS }, (_, w) => guard(`mcp ${w}`, () => mcpWorker(w))),
    ...Array.from({ length: A2A_WORKERS }, (_, w) => guard(`a2a ${w}`, () => a2aWorker(w))),
    ...Array.from({ length: NATS_WORKERS }, (_, w) => guard(`nats ${w}`, () => natsWorker(w))),
  ];

  const started = Date.now();
  const samples = [];
  const sample = (label) => {
    const s = { label, t: (Date.now() - started) / 1000, ...measure(pid), requests: total(), sessions: counts.sessions };
    samples.push(s);
    console.log(
      `${label.padEnd(8)} t=${s.t.toFixed(1).padStart(6)}s rss=${(s.rss / MB).toFixed(1).padStart(6)} MB anon=${(s.anon / MB).toFixed(1).padStart(6)} MB file=${(s.file / MB).toFixed(1).padStart(5)} MB ` +
        `fds=${String(s.fds).padStart(3)} requests=${s.requests} (mcp ${counts.mcp}, a2a ${counts.a2a}, nats ${counts.nats}) mcp sessions=${s.sessions}`,
    );
    return s;
  };

  console.log(`soak: ${SECONDS} s after a ${WARMUP_MS / 1000} s warm-up, pid ${pid}`);
  sample('start');
  await sleep(WARMUP_MS);
  const base = sample('warm');
  const end = base.t * 1000 + SECONDS * 1000;
  while (Date.now() - started < end && failures.length === 0) {
    await sleep(Math.min(SAMPLE_MS, end - (Date.now() - started)));
    sample('run');
  }
  const last = samples.at(-1);
  running = false;
  await Promise.all(workers);
  assert.deepEqual(failures, []);

  // Idle keep-alive connections of the clients close a little after the traffic stops; a leaked
  // descriptor never does, so waiting for them hides nothing.
  let final = sample('stopped');
  for (const deadline = Date.now() + 15000; final.fds > base.fds + FD_SLACK && Date.now() < deadline; ) {
    await sleep(500);
    final = measure(pid);
  }
  final = sample('end');

  // The sample nearest the middle of the run splits it in two halves.
  const midT = (base.t + last.t) / 2;
  const mid = samples.filter((s) => s.label === 'run').reduce((a, b) => (Math.abs(b.t - midT) < Math.abs(a.t - midT) ? b : a));
  const firstHalf = mid.anon - base.anon;
  const secondHalf = final.anon - mid.anon;
  console.log(
    `anon growth: first half ${(firstHalf / MB).toFixed(1)} MB (t ${base.t.toFixed(1)}..${mid.t.toFixed(1)} s), ` +
      `second half ${(secondHalf / MB).toFixed(1)} MB (t ${mid.t.toFixed(1)}..${final.t.toFixed(1)} s); ` +
      `fds ${base.fds} after warm-up, ${final.fds} at the end; ${total()} requests, ${counts.sessions} MCP sessions`,
  );

  assert.ok(total() > 0 && counts.mcp > 0 && counts.a2a > 0 && counts.nats > 0, JSON.stringify(counts));
  assert.ok(final.fds <= base.fds + FD_SLACK, `descriptors grew from ${base.fds} to ${final.fds}`);
  const allowed = Math.max(8 * MB, firstHalf / 2);
  assert.ok(
    secondHalf < allowed,
    `private resident memory kept growing: ${(firstHalf / MB).toFixed(1)} MB in the first half, ${(secondHalf / MB).toFixed(1)} MB in the second (allowed ${(allowed / MB).toFixed(1)} MB)`,
  );
});
