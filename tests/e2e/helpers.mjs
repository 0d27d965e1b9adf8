// Shared pieces of the end-to-end tests: the built binary, a trust bundle with tokens minted
// by jose (independently of the server's own code), and MCP sessions through the official
// client over its stdio transport.
import { spawnSync } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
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
  const client = new Client({ name: 'zul-vell-e2e', version: '1.0.0' });
  const errors = [];
  client.onerror = (err) => errors.push(err);
  await client.connect(transport);
  return {
    client,
    errors,
    stderr: () => stderr,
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
