// Shared pieces of the end-to-end tests: the built binary, a trust bundle with tokens minted
// by jose (independently of the server's own code), MCP sessions through the official client
// over its stdio transport, and `serve` processes on loopback ports.
import { spawn, spawnSync } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { once } from 'node:events';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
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
