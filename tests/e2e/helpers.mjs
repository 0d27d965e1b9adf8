// Shared pieces of the end-to-end tests: the built binary, a trust bundle with tokens minted
// by jose (independently of the server's own code), MCP sessions through the official client
// over its stdio transport, and `serve` processes on loopback ports.
import { spawn, spawnSync } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { once } from 'node:events';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { connect as connectTCP } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

import { ClientFactory, ClientFactoryOptions, DefaultAgentCardResolver, JsonRpcTransportFactory } from '@a2a-js/sdk/client';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { headers as natsHeaders } from '@nats-io/transport-node';
import { SignJWT, exportJWK, generateKeyPair } from 'jose';

export const BIN = process.env.ZUL_VELL_BIN;
if (!BIN || !existsSync(BIN)) throw new Error('set ZUL_VELL_BIN to the built zul-vell binary');

export const ISSUER = 'e2e-issuer';
export const AUDIENCE = 'zul-vell';

// A scratch folder removed when the process ends.
export function scratch() {
  const dir = mkdtempSync(join(tmpdir(), 'vell-e2e-'));
  process.on('exit', () => rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// A signing key and its trust bundle file; mint() makes tessels signed with the key.
export async function trust(dir) {
  const { publicKey, privateKey } = await generateKeyPair('EdDSA', { crv: 'Ed25519' });
  const bundle = join(dir, 'bundle.json');
  writeFileSync(bundle, JSON.stringify({ keys: [{ kid: 'e2e', ...(await exportJWK(publicKey)) }] }));
  const mint = ({ sub = 'halvo', type = 'agent', scope = ['vell:*'], iat, exp } = {}) => {
    const now = Math.floor(Date.now() / 1000);
    return new SignJWT({ 'zul:type': type, 'zul:scope': scope })
      .setProtectedHeader({ alg: 'EdDSA', typ: 'tessel+jwt', kid: 'e2e' })
      .setIssuer(ISSUER)
      .setSubject(sub)
      .setAudience([AUDIENCE])
      .setJti(randomUUID())
      .setIssuedAt(iat ?? now - 60)
      .setExpirationTime(exp ?? now + 3600)
      .sign(privateKey);
  };
  const env = { VELL_TESSEL_TRUST_BUNDLE: bundle, VELL_TESSEL_ISSUER: ISSUER, VELL_TESSEL_AUDIENCE: AUDIENCE };
  return { bundle, mint, env };
}

// A database seeded from one of the embedded templates.
export function seeded(dir, domain, name = `${domain}.db`) {
  const db = join(dir, name);
  const r = spawnSync(BIN, ['init', '--domain', domain, '--db', db], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`init failed: ${r.stderr}`);
  return db;
}

// A connected client on a fresh `serve-mcp` process. With meta, the outgoing initialize
// request gains it as its "_meta" (the SDK offers no way to set it).
export async function session({ args, env = {}, meta } = {}) {
  const transport = new StdioClientTransport({ command: BIN, args: ['serve-mcp', ...args], env, stderr: 'pipe' });
  let stderr = '';
  transport.stderr.on('data', (chunk) => (stderr += chunk));
  if (meta) {
    const send = transport.send.bind(transport);
    transport.send = (message, options) =>
      send(message.method === 'initialize' ? { ...message, params: { ...message.params, _meta: meta } } : message, options);
  }
  return { ...(await connected(transport)), stderr: () => stderr };
}

// A connected client on the streamable HTTP endpoint url (`serve`'s /mcp). headers go out with
// every request (the bearer token among them); a change to the object changes the requests
// that follow. With sessionId the client joins that session instead of opening one.
export async function httpSession(url, headers, { sessionId } = {}) {
  const transport = new StreamableHTTPClientTransport(new URL(url), { requestInit: { headers }, sessionId });
  return { ...(await connected(transport)), transport };
}

async function connected(transport) {
  const client = new Client({ name: 'zul-vell-e2e', version: '1.0.0' });
  const errors = [];
  client.onerror = (err) => errors.push(err);
  await client.connect(transport);
  return {
    client,
    errors,
    // Calls a tool; returns the result with `text` (first text block) and `json` (parsed, when JSON).
    async call(name, args = {}) {
      const result = await client.callTool({ name, arguments: args });
      const text = result.content?.[0]?.text;
      let json;
      try {
        json = JSON.parse(text);
      } catch {
        json = undefined;
      }
      return { ...result, text, json };
    },
    close: () => client.close(),
  };
}

// The records of an audit log file, oldest first.
// The official A2A client for the agent at base (its card resolved from there), every request
// carrying the bearer token.
export async function a2aClient(base, token) {
  const fetchImpl = (url, init = {}) => {
    const headers = new Headers(init.headers);
    headers.set('Authorization', `Bearer ${token}`);
    return fetch(url, { ...init, headers });
  };
  const factory = new ClientFactory(
    ClientFactoryOptions.createFrom(ClientFactoryOptions.default, {
      transports: [new JsonRpcTransportFactory({ fetchImpl })],
      cardResolver: new DefaultAgentCardResolver({ fetchImpl }),
    }),
  );
  return factory.createFromUrl(base);
}

export function auditLines(path) {
  if (!existsSync(path)) return [];
  return readFileSync(path, 'utf8')
    .split('\n')
    .filter((l) => l !== '')
    .map((l) => JSON.parse(l));
}

// A loopback port that was free a moment ago.
export async function freePort() {
  const server = createServer();
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  server.close();
  await once(server, 'close');
  return port;
}

// A `serve` process on a free loopback port, ready once it has logged "zul-vell ready" and
// answers /healthz. Its files live in dir under name: a configuration path that does not exist
// (so no system file is read), the database (unless env names one) and the audit log. Another
// process may take the port between the probe and the bind; the start is then tried again on
// a new port. listen makes the listen address from the port. stop() sends SIGTERM and
// resolves to the exit code.
export async function serve(dir, { name = 'serve', env = {}, listen = (port) => `127.0.0.1:${port}` } = {}) {
  let lastError;
  for (let attempt = 0; attempt < 3; attempt++) {
    const port = await freePort();
    try {
      return await startServe(dir, name, port, { VELL_LISTEN_ADDR: listen(port), ...env });
    } catch (err) {
      lastError = err;
      if (!err.portTaken) throw err;
    }
  }
  throw lastError;
}

async function startServe(dir, name, port, env) {
  const audit = join(dir, `${name}-audit.jsonl`);
  const fullEnv = {
    PATH: process.env.PATH,
    VELL_CONFIG: join(dir, `${name}-absent.conf`),
    VELL_DB_PATH: join(dir, `${name}.db`),
    VELL_AUDIT_LOG: audit,
    VELL_INSTANCE: 'e2e',
    ...env,
  };
  const child = spawn(BIN, ['serve'], { env: fullEnv, stdio: ['ignore', 'pipe', 'pipe'] });
  const kill = () => child.exitCode === null && child.signalCode === null && child.kill('SIGKILL');
  process.on('exit', kill);
  let stdout = '';
  let stderr = '';
  child.stdout.setEncoding('utf8');
  child.stderr.setEncoding('utf8');
  child.stdout.on('data', (d) => (stdout += d));
  child.stderr.on('data', (d) => (stderr += d));
  const exited = once(child, 'exit');
  let ended = false;
  exited.then(() => (ended = true));

  const base = `http://127.0.0.1:${port}`;
  const deadline = Date.now() + 15000;
  const fail = (why) => {
    kill();
    const err = new Error(`serve ${why}\nstdout:\n${stdout}\nstderr:\n${stderr}`);
    err.portTaken = stdout.includes('"msg":"server error"');
    return err;
  };
  while (!stdout.includes('"msg":"zul-vell ready"')) {
    if (ended) throw fail('exited before it was ready');
    if (Date.now() > deadline) throw fail('was not ready in time');
    await sleep(20);
  }
  for (;;) {
    if (ended) throw fail('exited after it was ready');
    try {
      const res = await fetch(`${base}/healthz`, { signal: AbortSignal.timeout(2000) });
      await res.arrayBuffer();
      if (res.status === 200) break;
    } catch {
      // not listening yet
    }
    if (Date.now() > deadline) throw fail('did not answer /healthz in time');
    await sleep(20);
  }

  return {
    port,
    base,
    audit,
    env: fullEnv,
    child,
    stdout: () => stdout,
    stderr: () => stderr,
    // The JSON log lines written so far (complete lines only).
    logs: () =>
      stdout
        .slice(0, stdout.lastIndexOf('\n') + 1)
        .split('\n')
        .filter((l) => l !== '')
        .map((l) => JSON.parse(l)),
    async stop() {
      if (!ended) child.kill('SIGTERM');
      const [code, signal] = await exited;
      process.off('exit', kill);
      return code ?? signal;
    },
  };
}

// --- NATS -----------------------------------------------------------------------------------

// nats-servers of our own, alone or in a cluster, and requests to the service through the
// official NATS client. Debian installs the server in /usr/sbin, which a user's PATH may lack.
const NATS_SERVER = process.env.NATS_SERVER_BIN || (existsSync('/usr/sbin/nats-server') ? '/usr/sbin/nats-server' : 'nats-server');

// Whether a NATS server greets a client on port (its first line is INFO).
function natsGreets(port) {
  return new Promise((resolve) => {
    const socket = connectTCP({ host: '127.0.0.1', port });
    const done = (ok) => {
      socket.destroy();
      resolve(ok);
    };
    socket.setTimeout(1000, () => done(false));
    socket.once('data', (d) => done(d.toString('latin1').startsWith('INFO ')));
    socket.once('error', () => done(false));
  });
}

// A nats-server of our own on loopback ports picked at run time: clients on `port`, monitoring
// on `monitorPort` and, with cluster { name, port, routes }, routes on cluster.port to the
// route URLs listed. maxPayload raises the largest message it takes (1 MiB by default). It is
// killed when this process ends. stop() ends it; start() starts it again on the same ports, so
// a client sees the same URL go away and come back.
export function natsServer({ port, monitorPort, cluster, maxPayload } = {}) {
  let child, log = '', exited;
  const server = {
    port,
    monitorPort,
    url: `nats://127.0.0.1:${port}`,
    log: () => log,
    async start() {
      const args = ['-a', '127.0.0.1', '-p', String(port), '-m', String(monitorPort)];
      if (maxPayload) {
        const conf = join(scratch(), 'nats-server.conf');
        writeFileSync(conf, `max_payload: ${maxPayload}\n`);
        args.push('-c', conf);
      }
      if (cluster) {
        args.push('--cluster', `nats://127.0.0.1:${cluster.port}`, '--cluster_name', cluster.name, '--no_advertise=true');
        if (cluster.routes.length > 0) args.push('--routes', cluster.routes.join(','));
      }
      log = '';
      child = spawn(NATS_SERVER, args, { stdio: ['ignore', 'pipe', 'pipe'] });
      const kill = () => child.exitCode === null && child.signalCode === null && child.kill('SIGKILL');
      process.on('exit', kill);
      child.stdout.setEncoding('utf8');
      child.stderr.setEncoding('utf8');
      child.stdout.on('data', (d) => (log += d));
      child.stderr.on('data', (d) => (log += d));
      let ended = false;
      exited = once(child, 'exit').then((r) => {
        ended = true;
        process.off('exit', kill);
        return r;
      });
      const deadline = Date.now() + 10000;
      while (!(await natsGreets(port))) {
        if (ended || Date.now() > deadline) {
          kill();
          const err = new Error(`nats-server on port ${port} did not start\n${log}`);
          err.portTaken = /address already in use/.test(log);
          throw err;
        }
        await sleep(20);
      }
      return server;
    },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      await exited;
    },
    // The server's monitoring document at path (/varz, /routez, /subsz?subs=1, ...).
    async monitor(path) {
      const res = await fetch(`http://127.0.0.1:${monitorPort}${path}`);
      return res.json();
    },
  };
  return server;
}

// A started stand-alone nats-server on free ports (tried again on new ports when another
// process took one first); options as for natsServer.
export async function startNats(options = {}) {
  let lastError;
  for (let attempt = 0; attempt < 3; attempt++) {
    try {
      return await natsServer({ ...options, port: await freePort(), monitorPort: await freePort() }).start();
    } catch (err) {
      lastError = err;
      if (!err.portTaken) throw err;
    }
  }
  throw lastError;
}

// A cluster of size nats-servers on loopback, each routed to all the others, returned once
// every server has its routes to the rest.
export async function startNatsCluster(size = 3, name = 'vell-e2e') {
  const nodes = [];
  for (let i = 0; i < size; i++) nodes.push({ port: await freePort(), monitorPort: await freePort(), routePort: await freePort() });
  const servers = nodes.map((n, i) =>
    natsServer({
      port: n.port,
      monitorPort: n.monitorPort,
      cluster: { name, port: n.routePort, routes: nodes.filter((_, j) => j !== i).map((o) => `nats://127.0.0.1:${o.routePort}`) },
    }),
  );
  for (const s of servers) await s.start();
  const deadline = Date.now() + 15000;
  for (const s of servers) {
    while ((await s.monitor('/routez')).num_routes < size - 1) {
      if (Date.now() > deadline) throw new Error(`nats cluster did not form\n${servers.map((x) => x.log()).join('\n')}`);
      await sleep(50);
    }
  }
  return servers;
}

// The request subject of a service operation for scope.
export function natsSubject(scope, op) {
  return ['append', 'append_batch', 'replace', 'close'].includes(op) ? `control.write.${scope}.vell.${op}` : `data.query.${scope}.vell.${op}`;
}

// Sends one request to the service over nc and resolves to its reply: the text and, parsed,
// json. body is sent as JSON unless it is a string; headers maps header names to values (the
// token goes in "Authorization" unless told otherwise).
export async function natsAsk(nc, subject, body = {}, { headers: hdrs, timeout = 10000 } = {}) {
  const opts = { timeout };
  if (hdrs) {
    opts.headers = natsHeaders();
    for (const [k, v] of Object.entries(hdrs)) opts.headers.set(k, v);
  }
  const msg = await nc.request(subject, typeof body === 'string' ? body : JSON.stringify(body), opts);
  const text = msg.string();
  return { text, json: JSON.parse(text) };
}
