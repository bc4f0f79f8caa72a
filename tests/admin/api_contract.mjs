// The API's contract: the real program on free loopback ports, every endpoint of its OpenAPI
// document called with answers that succeed and answers that fail, and every answer checked
// against the document with Ajv (JSON Schema 2020-12, as OpenAPI 3.1 uses): its status must be
// listed for the operation, its media type declared, and its body valid against the schema.
//
//   node api_contract.mjs --server <program>
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer, connect } from 'node:net';
import { createSocket } from 'node:dgram';
import { request as httpRequest } from 'node:http';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import assert from 'node:assert/strict';
import Ajv2020 from 'ajv/dist/2020.js';
import addFormats from 'ajv-formats';

const PASSWORD = 'contract-Secret';
const DOC_ID = 'https://sorvanta.invalid/api/v1/openapi.json';

function option(name) {
  const i = process.argv.indexOf(`--${name}`);
  return i >= 0 ? process.argv[i + 1] : undefined;
}

function freePort() {
  return new Promise((done, fail) => {
    const s = createServer();
    s.once('error', fail);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => done(port));
    });
  });
}

function canConnect(port) {
  return new Promise((done) => {
    const socket = connect({ host: '127.0.0.1', port });
    socket.once('connect', () => { socket.destroy(); done(true); });
    socket.once('error', () => done(false));
  });
}

async function waitForPort(port, child, seconds) {
  const deadline = Date.now() + seconds * 1000;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) throw new Error(`the server ended early with status ${child.exitCode}`);
    if (await canConnect(port)) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`nothing listens on port ${port} after ${seconds}s`);
}

// One DNS query over UDP (type A); resolves with the answer's bytes, or undefined after a second.
function dnsQuery(port, name, id) {
  const labels = name.split('.').map((l) => Buffer.concat([Buffer.from([l.length]), Buffer.from(l)]));
  const query = Buffer.concat([Buffer.from([id >> 8, id & 255, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0]), ...labels, Buffer.from([0, 0, 1, 0, 1])]);
  return new Promise((done) => {
    const socket = createSocket('udp4');
    const timer = setTimeout(() => { socket.close(); done(undefined); }, 1000);
    socket.once('message', (answer) => { clearTimeout(timer); socket.close(); done(answer); });
    socket.send(query, port, '127.0.0.1');
  });
}

// Follows a $ref within the document.
function deref(doc, node) {
  while (node && node.$ref) {
    assert.ok(node.$ref.startsWith('#/'), `only local references: ${node.$ref}`);
    node = node.$ref.slice(2).split('/').reduce((n, key) => n[key.replace(/~1/g, '/').replace(/~0/g, '~')], doc);
  }
  return node;
}

function pointer(...keys) {
  return '#/' + keys.map((k) => String(k).replace(/~/g, '~0').replace(/\//g, '~1')).join('/');
}

// The document's path template that `path` (without query) matches.
function templateOf(doc, path) {
  for (const template of Object.keys(doc.paths)) {
    const pattern = new RegExp('^' + template.replace(/[.]/g, '\\.').replace(/\{[^}]+\}/g, '[^/]+') + '$');
    if (pattern.test(path)) return template;
  }
  return undefined;
}

class Contract {
  constructor(base, doc) {
    this.base = base;
    this.doc = doc;
    this.ajv = new Ajv2020({ strict: false, allErrors: true });
    addFormats(this.ajv);
    this.ajv.addSchema(doc, DOC_ID);
    this.validators = new Map();
    this.passed = 0;
    this.failed = 0;
    this.seen = new Map();  // "METHOD template" -> Set of statuses
  }

  validator(ref) {
    if (!this.validators.has(ref)) this.validators.set(ref, this.ajv.compile({ $ref: DOC_ID + '#' + ref }));
    return this.validators.get(ref);
  }

  // Makes the request and checks the answer against the document; returns { status, body, headers }.
  async call(what, method, path, { auth, body, type, headers = {}, expect } = {}) {
    const init = { method, headers: { ...headers } };
    if (auth) init.headers.Authorization = auth;
    if (body !== undefined) {
      init.body = typeof body === 'string' || body instanceof Uint8Array ? body : JSON.stringify(body);
      init.headers['Content-Type'] = type || 'application/json';
    }
    const res = await fetch(this.base + path, init);
    const bytes = new Uint8Array(await res.arrayBuffer());
    return this.check(what, method, path, res.status, res.headers, bytes, expect);
  }

  // A request that declares a body and waits for the server's word before sending it
  // (Expect: 100-continue), as clients of large uploads do.
  async announce(what, method, path, { auth, type, length, expect }) {
    const answer = await new Promise((done, fail) => {
      const url = new URL(this.base + path);
      const req = httpRequest({ host: url.hostname, port: url.port, method, path, headers: {
        Authorization: auth, 'Content-Type': type, 'Content-Length': length, Expect: '100-continue' } });
      req.on('continue', () => { req.destroy(new Error('the server asked for the body')); });
      req.on('response', (res) => {
        const chunks = [];
        res.on('data', (d) => chunks.push(d));
        res.on('end', () => done({ status: res.statusCode, headers: new Headers(res.headers), bytes: new Uint8Array(Buffer.concat(chunks)) }));
      });
      req.on('error', fail);
      req.flushHeaders();
    });
    return this.check(what, method, path, answer.status, answer.headers, answer.bytes, expect);
  }

  check(what, method, path, status, headers, bytes, expect) {
    const problems = [];
    const template = templateOf(this.doc, path.split('?')[0]);
    let operation = template && this.doc.paths[template][method.toLowerCase()];
    // The router's own answers: a path it does not know, a method the path does not take.
    if (!operation && ((status === 405 && template) || (status === 404 && !template))) {
      const name = status === 405 ? 'MethodNotAllowed' : 'NotFound';
      operation = { responses: { [status]: { $ref: `#/components/responses/${name}` } } };
    }
    if (!operation) {
      problems.push(`${method} ${path} is not in the document`);
    } else {
      const key = `${method} ${template || path}`;
      if (!this.seen.has(key)) this.seen.set(key, new Set());
      this.seen.get(key).add(status);
      const declared = operation.responses[String(status)] ? String(status) : operation.responses.default ? 'default' : undefined;
      if (!declared) {
        problems.push(`status ${status} is not listed for ${key}`);
      } else {
        const response = deref(this.doc, operation.responses[declared]);
        const contentType = (headers.get('content-type') || '').split(';')[0].trim();
        if (!response.content) {
          if (bytes.length !== 0) problems.push(`${key} ${status} has a body where the document says none`);
        } else if (!response.content[contentType]) {
          problems.push(`${key} ${status}: media type "${contentType}" is not declared (${Object.keys(response.content)})`);
        } else if (contentType === 'application/json') {
          let parsed;
          try {
            parsed = JSON.parse(new TextDecoder().decode(bytes));
          } catch {
            problems.push(`${key} ${status}: the body is not JSON`);
          }
          if (parsed !== undefined) {
            const ref = operation.responses[declared].$ref
              ? operation.responses[declared].$ref.slice(1) + pointer('content', contentType, 'schema').slice(1)
              : pointer('paths', template, method.toLowerCase(), 'responses', declared, 'content', contentType, 'schema').slice(1);
            const validate = this.validator(ref);
            if (!validate(parsed)) problems.push(`${key} ${status}: ${this.ajv.errorsText(validate.errors)} in ${JSON.stringify(parsed).slice(0, 300)}`);
          }
        }
      }
    }
    if (expect !== undefined && status !== expect) problems.push(`expected status ${expect}, got ${status}: ${new TextDecoder().decode(bytes).slice(0, 300)}`);
    if (problems.length) {
      this.failed++;
      console.log(`FAILED: ${what}`);
      for (const p of problems) console.log(`  ${p}`);
    } else {
      this.passed++;
      console.log(`ok: ${what} (${status})`);
    }
    let json;
    try { json = JSON.parse(new TextDecoder().decode(bytes)); } catch { json = undefined; }
    return { status, json, bytes, headers };
  }
}

async function main() {
  const program = option('server') && resolve(option('server'));
  assert.ok(program, 'usage: --server <program>');
  const drive = mkdtempSync(join(tmpdir(), 'sv-contract-'));
  const root = join(drive, 'ProgramData', 'Kalnor', 'Sorvanta');
  mkdirSync(join(root, 'data', 'external'), { recursive: true });
  const [admin, dns, block] = [await freePort(), await freePort(), await freePort()];
  writeFileSync(join(root, 'config.properties'), [
    `HttpListen=127.0.0.1:${admin}`, `DnsPort=${dns}`, `BlockServerListen=127.0.0.1:${block}`,
    'RelayNameServer=127.0.0.1', 'RelayNameServerPort=9', `InitialPassword=${PASSWORD}`, 'BlocklistSources=', '',
  ].join('\n'));
  writeFileSync(join(root, 'data', 'external', 'more.blk'), 'external.example.net\n');
  const child = spawn(program, ['debug'], { env: { ...process.env, SystemDrive: drive }, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  let contract;
  try {
    await waitForPort(admin, child, 60);
    const base = `http://127.0.0.1:${admin}`;
    const password = 'Basic ' + Buffer.from(`admin:${PASSWORD}`).toString('base64');

    const docAnswer = await fetch(`${base}/api/v1/openapi.json`);
    assert.equal(docAnswer.status, 200);
    const doc = await docAnswer.json();
    assert.equal(doc.openapi, '3.1.0');
    contract = new Contract(base, doc);
    const c = contract;

    // Tokens come from the admin page, as a person makes them.
    const makeToken = async (name, scope) => {
      const page = await fetch(`${base}/tokens/create`, { method: 'POST', headers: { Authorization: password, 'Content-Type': 'application/x-www-form-urlencoded' }, body: `name=${name}&scope=${scope}` });
      const secret = (await page.text()).match(/svt_[0-9a-f]{64}/);
      assert.ok(secret, `the page shows the new ${scope} token`);
      return 'Bearer ' + secret[0];
    };
    const full = await makeToken('contract', 'full');
    const readOnly = await makeToken('reader', 'read-only');

    // Every operation refuses a request without credentials.
    for (const [template, item] of Object.entries(doc.paths)) {
      for (const method of Object.keys(item)) {
        if (template === '/api/v1/openapi.json') continue;
        const path = template.replace(/\{[^}]+\}/g, 'x.example.com');
        await c.call(`${method.toUpperCase()} ${template} without credentials`, method.toUpperCase(), path, { expect: 401 });
      }
    }
    await c.call('the document', 'GET', '/api/v1/openapi.json', { expect: 200 });
    await c.call('the document is read-only', 'POST', '/api/v1/openapi.json', { expect: 405 });

    // Figures, filtering, settings, update status.
    await c.call('summary by token', 'GET', '/api/v1/summary', { auth: readOnly, expect: 200 });
    await c.call('summary by password', 'GET', '/api/v1/summary', { auth: password, expect: 200 });
    await c.call('a wrong token', 'GET', '/api/v1/summary', { auth: 'Bearer svt_' + '0'.repeat(64), expect: 401 });
    await c.call('filtering', 'GET', '/api/v1/filtering', { auth: readOnly, expect: 200 });
    await c.call('filtering off', 'PUT', '/api/v1/filtering', { auth: full, body: { enabled: false }, expect: 200 });
    await c.call('filtering on', 'PUT', '/api/v1/filtering', { auth: full, body: { enabled: true }, expect: 200 });
    await c.call('filtering, read-only token', 'PUT', '/api/v1/filtering', { auth: readOnly, body: { enabled: false }, expect: 403 });
    await c.call('filtering, not a boolean', 'PUT', '/api/v1/filtering', { auth: full, body: { enabled: 'no' }, expect: 422 });
    await c.call('filtering, not JSON', 'PUT', '/api/v1/filtering', { auth: full, body: '{', expect: 400 });
    await c.call('filtering, a form', 'PUT', '/api/v1/filtering', { auth: full, body: 'enabled=false', type: 'application/x-www-form-urlencoded', expect: 415 });
    await c.call('settings', 'GET', '/api/v1/settings', { auth: readOnly, expect: 200 });
    await c.call('settings changed', 'PATCH', '/api/v1/settings', { auth: full, body: { HistoryLimit: 100, TraverseCustomBlocklistSubdomains: true }, expect: 200 });
    await c.call('settings, unknown name', 'PATCH', '/api/v1/settings', { auth: full, body: { Turbo: true }, expect: 422 });
    await c.call('settings, limit too high', 'PATCH', '/api/v1/settings', { auth: full, body: { HistoryLimit: 5000 }, expect: 422 });
    await c.call('update status', 'GET', '/api/v1/update', { auth: readOnly, expect: 200 });

    // Lists.
    for (const [path, name] of [['/api/v1/custom-blocklist', 'ads.example.com'], ['/api/v1/exceptions', 'fine.example.org']]) {
      await c.call(`${path} add`, 'POST', path, { auth: full, body: { domain: ` ${name.toUpperCase()} ` }, expect: 201 });
      await c.call(`${path} add again`, 'POST', path, { auth: full, body: { domain: name }, expect: 200 });
      await c.call(`${path} add, not a domain`, 'POST', path, { auth: full, body: { domain: 'localhost' }, expect: 422 });
      const listed = await c.call(`${path} list`, 'GET', path, { auth: readOnly, expect: 200 });
      assert.deepEqual(listed.json.domains, [name]);
      await c.call(`${path} remove`, 'DELETE', `${path}/${name}`, { auth: full, expect: 204 });
      await c.call(`${path} remove again`, 'DELETE', `${path}/${name}`, { auth: full, expect: 404 });
    }
    await c.call('custom blocklist for the check', 'POST', '/api/v1/custom-blocklist', { auth: full, body: { domain: 'ads.example.com' }, expect: 201 });
    const check = await c.call('domain check', 'GET', '/api/v1/domains/tracker.ads.example.com', { auth: readOnly, expect: 200 });
    assert.equal(check.json.blocked, true, 'subdomains are traversed after the settings change');
    await c.call('domain check of an external name', 'GET', '/api/v1/domains/external.example.net', { auth: readOnly, expect: 200 });
    await c.call('sources', 'GET', '/api/v1/sources', { auth: readOnly, expect: 200 });
    await c.call('source added', 'POST', '/api/v1/sources', { auth: full, body: { url: 'http://127.0.0.1:9/hosts' }, expect: 201 });
    await c.call('source added twice', 'POST', '/api/v1/sources', { auth: full, body: { url: 'http://127.0.0.1:9/hosts' }, expect: 409 });
    await c.call('source not a URL', 'POST', '/api/v1/sources', { auth: full, body: { url: 'ftp://x' }, expect: 422 });
    await c.call('sources refreshed', 'POST', '/api/v1/sources/refresh', { auth: full, expect: 202 });
    await c.call('source removed', 'DELETE', '/api/v1/sources?url=' + encodeURIComponent('http://127.0.0.1:9/hosts'), { auth: full, expect: 204 });
    await c.call('source removed again', 'DELETE', '/api/v1/sources?url=' + encodeURIComponent('http://127.0.0.1:9/hosts'), { auth: full, expect: 404 });
    await c.call('source removed without a URL', 'DELETE', '/api/v1/sources', { auth: full, expect: 400 });

    // Local names.
    await c.call('record added', 'POST', '/api/v1/local-names/records', { auth: full, body: { name: 'NAS.home.arpa.', type: 'a', data: '192.168.1.10' }, expect: 201 });
    await c.call('record added twice', 'POST', '/api/v1/local-names/records', { auth: full, body: { name: 'nas.home.arpa', type: 'A', data: '192.168.1.10' }, expect: 409 });
    await c.call('record with a bad address', 'POST', '/api/v1/local-names/records', { auth: full, body: { name: 'x.home.arpa', type: 'A', data: '300.1.1.1' }, expect: 422 });
    await c.call('record with a TTL', 'POST', '/api/v1/local-names/records', { auth: full, body: { name: 'mail.home.arpa', type: 'MX', ttl: 60, data: '10 nas.home.arpa' }, expect: 201 });
    await c.call('zone added', 'POST', '/api/v1/local-names/zones', { auth: full, body: { zone: 'lan' }, expect: 201 });
    await c.call('forwarder added', 'POST', '/api/v1/local-names/forwarders', { auth: full, body: { domain: 'corp.example', upstreams: ['10.0.0.53', '10.0.0.54:5353'] }, expect: 201 });
    await c.call('forwarder on the zone', 'POST', '/api/v1/local-names/forwarders', { auth: full, body: { domain: 'lan', upstreams: ['10.0.0.53'] }, expect: 409 });
    await c.call('forwarder without upstreams', 'POST', '/api/v1/local-names/forwarders', { auth: full, body: { domain: 'x.example', upstreams: [] }, expect: 422 });
    await c.call('switches', 'PUT', '/api/v1/local-names/switches', { auth: full, body: { answerPrivateReverse: true }, expect: 200 });
    await c.call('switches, unknown', 'PUT', '/api/v1/local-names/switches', { auth: full, body: { turbo: true }, expect: 422 });
    await c.call('hosts import', 'POST', '/api/v1/local-names/import', { auth: full, body: '192.168.1.30 printer.home.arpa\n', type: 'text/plain', expect: 200 });
    await c.call('hosts import, bad line', 'POST', '/api/v1/local-names/import', { auth: full, body: 'not an address\n', type: 'text/plain', expect: 422 });
    await c.call('hosts import as JSON', 'POST', '/api/v1/local-names/import', { auth: full, body: { text: '' }, expect: 415 });
    const names = await c.call('local names', 'GET', '/api/v1/local-names', { auth: readOnly, expect: 200 });
    assert.equal(names.json.records.length, 3);

    // The query log: rows from real queries (blocked and local ones need no upstream), searched
    // page by page and exported.
    const asked = ['ads.example.com', 'tracker.ads.example.com', 'nas.home.arpa', 'printer.home.arpa'];
    for (const [i, name] of asked.entries()) assert.ok(await dnsQuery(dns, name, 100 + i), `an answer for ${name}`);
    let logged;
    for (const deadline = Date.now() + 15000; Date.now() < deadline; await new Promise((r) => setTimeout(r, 200))) {
      logged = await c.call('query log, waiting for the rows', 'GET', '/api/v1/querylog', { auth: readOnly, expect: 200 });
      if (logged.json.rows.length >= asked.length) break;
    }
    assert.deepEqual(logged.json.rows.map((r) => r.name), [...asked].reverse(), 'every query has its row, newest first');
    assert.equal(logged.json.enabled, true);
    const paged = [];
    for (let before = '', n = 0; n < 10; n++) {
      const page = await c.call(`query log page ${n + 1}`, 'GET', `/api/v1/querylog?limit=3${before}`, { auth: readOnly, expect: 200 });
      paged.push(...page.json.rows);
      if (page.json.next === null) break;
      before = `&before=${page.json.next}`;
    }
    assert.deepEqual(paged, logged.json.rows, 'the pages join up to the whole list');
    const blocked = await c.call('query log, blocked A queries by part of a name', 'GET', '/api/v1/querylog?verdict=blocked&name=ADS.example&type=A', { auth: readOnly, expect: 200 });
    assert.deepEqual(blocked.json.rows.map((r) => [r.name, r.verdict]), [['tracker.ads.example.com', 'blocked'], ['ads.example.com', 'blocked']]);
    const local = await c.call('query log, local answers', 'GET', '/api/v1/querylog?verdict=local&from=2000-01-01T00:00', { auth: password, expect: 200 });
    assert.equal(local.json.rows.length, 2);
    await c.call('query log, unknown verdict', 'GET', '/api/v1/querylog?verdict=maybe', { auth: readOnly, expect: 400 });
    await c.call('query log, not a time', 'GET', '/api/v1/querylog?from=yesterday', { auth: readOnly, expect: 400 });
    await c.call('query log, not a cursor', 'GET', '/api/v1/querylog?before=abc', { auth: readOnly, expect: 400 });
    await c.call('query log, too many rows', 'GET', '/api/v1/querylog?limit=100000', { auth: readOnly, expect: 400 });
    const csv = await c.call('query log as CSV', 'GET', '/api/v1/querylog/export?format=csv&verdict=blocked', { auth: readOnly, expect: 200 });
    assert.match(csv.headers.get('content-disposition'), /querylog\.csv/);
    const csvLines = new TextDecoder().decode(csv.bytes).trim().split('\n');
    assert.ok(csvLines[0].startsWith('time,client,'), 'a header line');
    assert.equal(csvLines.length, 3);
    const jsonl = await c.call('query log as JSON lines', 'GET', '/api/v1/querylog/export?format=jsonl', { auth: readOnly, expect: 200 });
    const exported = new TextDecoder().decode(jsonl.bytes).trim().split('\n').map((l) => JSON.parse(l));
    assert.deepEqual(exported, logged.json.rows.map(({ id, ...row }) => row), 'the export holds the rows a search shows');
    await c.call('query log export, no format', 'GET', '/api/v1/querylog/export', { auth: readOnly, expect: 400 });
    await c.call('query log export, unknown type', 'GET', '/api/v1/querylog/export?format=csv&type=NOPE', { auth: readOnly, expect: 400 });

    // Backup, restore, follow: taken before the removals below, restored after them.
    const backup = await c.call('backup', 'GET', '/api/v1/backup', { auth: readOnly, expect: 200 });
    const etag = backup.headers.get('etag');
    assert.ok(etag, 'the backup has an ETag');
    await c.call('backup unchanged', 'GET', '/api/v1/backup', { auth: readOnly, headers: { 'If-None-Match': etag }, expect: 304 });
    await c.call('backup with secrets, read-only token', 'GET', '/api/v1/backup?secrets=true', { auth: readOnly, expect: 403 });
    await c.call('backup with secrets', 'GET', '/api/v1/backup?secrets=true', { auth: full, expect: 200 });

    await c.call('record removed', 'DELETE', '/api/v1/local-names/records?name=nas.home.arpa&type=A&data=192.168.1.10', { auth: full, expect: 204 });
    await c.call('record removed again', 'DELETE', '/api/v1/local-names/records?name=nas.home.arpa&type=A&data=192.168.1.10', { auth: full, expect: 404 });
    await c.call('record removed without its data', 'DELETE', '/api/v1/local-names/records?name=nas.home.arpa', { auth: full, expect: 400 });
    await c.call('zone removed', 'DELETE', '/api/v1/local-names/zones/lan', { auth: full, expect: 204 });
    await c.call('zone removed again', 'DELETE', '/api/v1/local-names/zones/lan', { auth: full, expect: 404 });
    await c.call('forwarder removed', 'DELETE', '/api/v1/local-names/forwarders/corp.example', { auth: full, expect: 204 });
    await c.call('forwarder removed again', 'DELETE', '/api/v1/local-names/forwarders/corp.example', { auth: full, expect: 404 });

    await c.call('restore, not gzip', 'POST', '/api/v1/restore', { auth: full, body: 'hello', type: 'application/gzip', expect: 422 });
    await c.call('restore, truncated', 'POST', '/api/v1/restore', { auth: full, body: backup.bytes.slice(0, backup.bytes.length - 30), type: 'application/gzip', expect: 422 });
    await c.call('restore as JSON', 'POST', '/api/v1/restore', { auth: full, body: { backup: 1 }, expect: 415 });
    await c.call('restore, read-only token', 'POST', '/api/v1/restore', { auth: readOnly, body: backup.bytes, type: 'application/gzip', expect: 403 });
    await c.announce('restore, too large', 'POST', '/api/v1/restore', { auth: full, type: 'application/gzip', length: 65 << 20, expect: 413 });
    const restored = await c.call('restore', 'POST', '/api/v1/restore', { auth: full, body: backup.bytes, type: 'application/gzip', expect: 200 });
    assert.ok(restored.json.restored.includes('local names'), 'the local names came back');
    const back = await c.call('local names after the restore', 'GET', '/api/v1/local-names', { auth: readOnly, expect: 200 });
    assert.equal(back.json.records.length, 3);
    assert.deepEqual(back.json.zones, ['lan']);

    await c.call('follow status', 'GET', '/api/v1/follow', { auth: readOnly, expect: 200 });
    await c.call('follow, read-only token', 'PUT', '/api/v1/follow', { auth: readOnly, body: { primary: 'http://127.0.0.1:9', token: 'svt_x' }, expect: 403 });
    await c.call('follow, no token', 'PUT', '/api/v1/follow', { auth: full, body: { primary: 'http://127.0.0.1:9' }, expect: 422 });
    await c.call('follow, not a URL', 'PUT', '/api/v1/follow', { auth: full, body: { primary: 'ftp://x', token: 'svt_x' }, expect: 422 });
    await c.call('follow', 'PUT', '/api/v1/follow', { auth: full, body: { primary: 'http://127.0.0.1:9/', token: 'svt_x', interval: 3600 }, expect: 200 });
    await c.call('a follower takes no changes', 'POST', '/api/v1/exceptions', { auth: full, body: { domain: 'x.example.org' }, expect: 409 });
    await c.call('a follower takes no restore', 'POST', '/api/v1/restore', { auth: full, body: backup.bytes, type: 'application/gzip', expect: 409 });
    const following = await c.call('follow status while following', 'GET', '/api/v1/follow', { auth: readOnly, expect: 200 });
    assert.equal(following.json.primary, 'http://127.0.0.1:9');
    await c.call('stop following', 'PUT', '/api/v1/follow', { auth: full, body: { primary: '' }, expect: 200 });

    // The rest of the error cases.
    await c.call('an unknown endpoint', 'GET', '/api/v1/nothing-here', { auth: readOnly, expect: 404 });
    await c.call('a method the path does not take', 'DELETE', '/api/v1/summary', { auth: full, expect: 405 });
    await c.call('a write from another site with the password', 'POST', '/api/v1/exceptions', { auth: password, body: { domain: 'x.example.org' }, headers: { Origin: 'http://elsewhere.example' }, expect: 403 });
    await c.call('a body over the cap', 'POST', '/api/v1/exceptions', { auth: full, body: JSON.stringify({ domain: 'x'.repeat(2 << 20) }), expect: 413 });
    // Guesses back off: after five wrong passwords, even the right token waits.
    for (let i = 0; i < 6; i++) await c.call(`a wrong password (${i + 1})`, 'GET', '/api/v1/summary', { auth: 'Basic ' + Buffer.from(`admin:wrong${i}`).toString('base64') });
    await c.call('backed off', 'GET', '/api/v1/summary', { auth: readOnly, expect: 429 });

    // The document's parts merge without a clash (one would be logged and dropped).
    const logFile = join(root, 'logs', 'sorvanta.log');
    const serverLog = output + (existsSync(logFile) ? readFileSync(logFile, 'utf8') : '');
    const clash = serverLog.match(/OpenAPI part .* (redefines|is not a JSON object).*/);
    assert.equal(clash, null, clash && clash[0]);

    // Every operation answered at least once with success.
    for (const [template, item] of Object.entries(doc.paths)) {
      for (const method of Object.keys(item)) {
        const statuses = c.seen.get(`${method.toUpperCase()} ${template}`) || new Set();
        const succeeded = [...statuses].some((s) => s >= 200 && s < 400);
        if (succeeded) c.passed++;
        else { c.failed++; console.log(`FAILED: ${method.toUpperCase()} ${template} never succeeded (${[...statuses]})`); }
      }
    }
  } catch (e) {
    console.log(`FAILED: ${e.stack || e}`);
    if (contract) contract.failed++;
    else contract = { passed: 0, failed: 1 };
    console.log(output.split('\n').slice(-30).join('\n'));
  } finally {
    child.kill('SIGTERM');
    await new Promise((r) => { if (child.exitCode !== null) r(); else child.once('exit', r); setTimeout(r, 10000); });
    rmSync(drive, { recursive: true, force: true });
  }
  console.log(`${contract.passed} passed, ${contract.failed} failed`);
  process.exit(contract.failed ? 1 : 0);
}

main();
