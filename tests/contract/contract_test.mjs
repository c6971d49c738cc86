// Holds the running service to docs/openapi.yaml: every reply of a table of requests, on the
// deterministic path and on the model path (through the mock provider), must carry a status the
// document lists for it, a documented content type, a body matching the schema and the
// documented headers. Plans are also checked for the share rule the document states in words.
//
// usage: node contract_test.mjs ZEDORED_BIN MOCK_LLM_BIN TICKETS_DIR
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { isDeepStrictEqual } from 'node:util';
import { fileURLToPath } from 'node:url';
import Ajv2020 from 'ajv/dist/2020.js';
import yaml from 'js-yaml';
import { request, startMock, startService } from '../support/procs.mjs';

const [zedoredBin, mockBin, ticketsDir] = process.argv.slice(2);
if (!zedoredBin || !mockBin || !ticketsDir) {
  console.error('usage: contract_test.mjs ZEDORED_BIN MOCK_LLM_BIN TICKETS_DIR');
  process.exit(2);
}
const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const doc = yaml.load(fs.readFileSync(path.join(root, 'docs/openapi.yaml'), 'utf8'));

// The document's schemas as one JSON Schema 2020-12 resource, so their $refs resolve.
const ajv = new Ajv2020({ strict: true, allowUnionTypes: true, allErrors: true });
ajv.addFormat('int64', { type: 'number', validate: Number.isInteger });
const schemaText = JSON.stringify({ $id: 'api', $defs: doc.components.schemas }).replaceAll(
  '#/components/schemas/', '#/$defs/');
ajv.addSchema(JSON.parse(schemaText));
const compiled = new Map();
function validatorFor(schema) {
  const key = JSON.stringify(schema);
  if (!compiled.has(key)) {
    const s = JSON.parse(key.replaceAll('#/components/schemas/', 'api#/$defs/'));
    compiled.set(key, ajv.compile(s));
  }
  return compiled.get(key);
}

function deref(obj) {
  while (obj && obj.$ref) {
    obj = obj.$ref.slice(2).split('/').reduce((o, k) => o[k.replaceAll('~1', '/').replaceAll('~0', '~')], doc);
  }
  return obj;
}

// The documented response for a reply: the router's component for the answers given before a
// request reaches an operation, the operation's own otherwise.
function documentedResponse(c, status) {
  if (c.router) return deref(doc.components.responses[c.router]);
  const op = doc.paths[c.route]?.[c.method.toLowerCase()];
  if (!op) throw new Error(`${c.method} ${c.route} is not in the document`);
  return deref(op.responses[String(status)]);
}

const failures = [];
function fail(c, msg) {
  failures.push(`${c.name}: ${msg}`);
}

// The answers given before a request reaches an operation are described once: each is a
// component, the description's section on them names its status, and no operation repeats it
// (a 400 of an operation's own is JSON only).
const routerAnswers = { 301: 'Redirect', 400: 'MalformedRequest', 404: 'NotFound', 405: 'MethodNotAllowed', 431: 'HeaderFieldsTooLarge', 501: 'UnsupportedCoding' };
{
  const section = doc.info.description.split(/^## /m).find((t) => t.startsWith('Answers outside the endpoints')) ?? '';
  const where = { name: 'the router\'s answers' };
  if (!section) fail(where, 'the description has no "Answers outside the endpoints" section');
  for (const [status, name] of Object.entries(routerAnswers)) {
    if (!doc.components.responses[name]) fail(where, `no component ${name} for ${status}`);
    if (!section.includes(`| \`${status}\` |`) || !section.includes(`\`${name}\``)) fail(where, `the section does not describe ${status} (${name})`);
  }
  for (const [route, item] of Object.entries(doc.paths)) {
    for (const [method, op] of Object.entries(item)) {
      if (!op?.responses) continue;
      const here = { name: `${method.toUpperCase()} ${route}` };
      for (const [status, name] of Object.entries(routerAnswers)) {
        const r = op.responses[status];
        if (r?.$ref === `#/components/responses/${name}`) fail(here, `lists the router's ${status} again`);
        else if (r && status !== '400') fail(here, `lists ${status}, an answer of the router`);
        else if (r && Object.keys(r.content ?? {}).some((t) => t.startsWith('text/plain'))) fail(here, 'lists the plain-text 400 of an unreadable head again');
      }
    }
  }
}

function checkShares(c, tasks) {
  let units = 0;
  for (const [i, t] of tasks.entries()) {
    const u = Math.round(t.effortCoefficient * 10000);
    if (u / 10000 !== t.effortCoefficient) fail(c, `task ${i}: ${t.effortCoefficient} has more than four decimals`);
    if (tasks.length <= 10000 && !(t.effortCoefficient > 0)) fail(c, `task ${i}: share ${t.effortCoefficient} is not above 0`);
    units += u;
  }
  if (units !== 10000) fail(c, `shares add up to ${units / 10000}, not 1`);
}

function checkReply(c, r) {
  if (r.status !== c.status) return fail(c, `status ${r.status}, want ${c.status} (${r.body.slice(0, 200)})`);
  const resp = documentedResponse(c, r.status);
  if (!resp) return fail(c, `status ${r.status} is not documented for ${c.method} ${c.route}`);
  for (const [name, h] of Object.entries(resp.headers ?? {})) {
    const header = deref(h);
    const got = r.headers[name.toLowerCase()];
    if (got === undefined) {
      // Headers of an opt-in setting (or of an allowed origin) are absent without it; the cases
      // of the instance that has them say where they must be.
      if (!header['x-opt-in']) fail(c, `documented header ${name} missing`);
      continue;
    }
    const value = header.schema.type === 'integer' ? Number(got) : got;
    const v = validatorFor(header.schema);
    if (!v(value)) fail(c, `header ${name}: ${JSON.stringify(got)} ${ajv.errorsText(v.errors)}`);
  }
  const type = r.headers['content-type'];
  if (c.method === 'HEAD' || c.status === 204 || (type === undefined && r.body === '' && c.status === 301 && c.method !== 'GET')) {
    // Documented as bodiless: HEAD, 204, and redirects of methods other than GET and HEAD.
    if (r.bytes?.length) fail(c, 'unexpected body');
    return;
  }
  const media = resp.content?.[type];
  if (!media) return fail(c, `content type ${type} is not documented (${Object.keys(resp.content ?? {}).join(', ')})`);
  let value = r.body;
  if (type === 'application/json') {
    if (!r.body.endsWith('}\n')) fail(c, 'JSON body does not end with one line feed');
    try {
      value = JSON.parse(r.body);
    } catch (e) {
      return fail(c, `body is not JSON: ${e.message}`);
    }
  }
  const v = validatorFor(media.schema);
  if (!v(value)) return fail(c, `body does not match the schema: ${ajv.errorsText(v.errors)}`);
  if (c.route === '/v1/atomize' && r.status === 200) checkShares(c, value.tasks);
  if (c.expect) {
    const problem = c.expect(value, r);
    if (problem) fail(c, problem);
  }
}

// The build writes both tickets (tests/fixtures); neither is optional.
const readTicket = (name) => fs.readFileSync(path.join(ticketsDir, name), 'utf8');
const small = readTicket('small.json');
const large = readTicket('large-1mib.json');
const withBounds = (min, max) => JSON.stringify({ ...JSON.parse(small), constraints: { minTasks: min, maxTasks: max } });
const ticket = (extra) => JSON.stringify({ ...JSON.parse(small), ...extra });
const taskCount = (n) => (v) => (v.tasks.length === n ? null : `${v.tasks.length} tasks, want ${n}`);
const modelTasks = (n, extra = {}) => JSON.stringify({
  tasks: Array.from({ length: n }, (_, i) => ({ title: `T${i + 1}`, description: 'd', acceptanceCriteria: ['c'], effortCoefficient: 1, ...extra })),
  notes: 'short advice',
});
const auth = { Authorization: 'Bearer s3cret' };

// Requests whose replies do not depend on the planning path.
const frameCases = [
  { name: 'health', method: 'GET', route: '/healthz', status: 200 },
  { name: 'health without body', method: 'HEAD', route: '/healthz', status: 200 },
  { name: 'health needs no token', method: 'GET', route: '/healthz', status: 200, headers: {} },
  { name: 'unknown path', method: 'GET', route: '/nope', status: 404, router: 'NotFound' },
  { name: 'trailing slash', method: 'GET', route: '/healthz/', status: 404, router: 'NotFound' },
  { name: 'POST to health', method: 'POST', route: '/healthz', body: '{}', status: 405, router: 'MethodNotAllowed' },
  { name: 'GET to atomize', method: 'GET', route: '/v1/atomize', status: 405, router: 'MethodNotAllowed' },
  { name: 'DELETE to extend', method: 'DELETE', route: '/v1/extend', status: 405, router: 'MethodNotAllowed' },
  {
    name: 'OPTIONS without CORS', method: 'OPTIONS', route: '/v1/atomize', headers: { Origin: 'https://tracker.example' }, status: 405, router: 'MethodNotAllowed',
    expect: (v, r) => (r.headers.allow !== 'POST' ? `Allow ${r.headers.allow}` : r.headers['access-control-allow-origin'] ? 'CORS headers without CORS' : null),
  },
  { name: 'unclean GET', method: 'GET', route: '/healthz', target: '//v1/../healthz?a=1', status: 301, router: 'Redirect' },
  { name: 'unclean POST', method: 'POST', route: '/v1/atomize', target: '/v1//atomize', body: '{}', status: 301, router: 'Redirect' },
  { name: 'malformed head', method: 'GET', route: '/healthz', raw: 'GARBAGE\r\n\r\n', status: 400, router: 'MalformedRequest' },
  { name: 'atomize without Host', method: 'POST', route: '/v1/atomize', raw: 'POST /v1/atomize HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}', status: 400, router: 'MalformedRequest' },
  {
    name: 'gzip-coded body', method: 'POST', route: '/v1/atomize', status: 501, router: 'UnsupportedCoding',
    raw: 'POST /v1/atomize HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n',
  },
  {
    name: 'oversized head', method: 'GET', route: '/healthz', status: 431, router: 'HeaderFieldsTooLarge',
    raw: `GET /healthz HTTP/1.1\r\nHost: x\r\nX-Big: ${'a'.repeat(2 << 20)}\r\n\r\n`,
  },
  { name: 'atomize without token', method: 'POST', route: '/v1/atomize', body: small, headers: {}, status: 401 },
  { name: 'atomize with a wrong token', method: 'POST', route: '/v1/atomize', body: small, headers: { Authorization: 'bearer s3cret' }, status: 401 },
  { name: 'extend without token', method: 'POST', route: '/v1/extend', body: ticket({ extensionNote: 'x' }), headers: {}, status: 401 },
  { name: 'atomize empty body', method: 'POST', route: '/v1/atomize', body: '', status: 400, expect: (v) => (v.error.message === 'EOF' ? null : v.error.message) },
  { name: 'atomize cut-off body', method: 'POST', route: '/v1/atomize', body: '{"title":"x', status: 400 },
  { name: 'atomize fractional bound', method: 'POST', route: '/v1/atomize', body: '{"constraints":{"minTasks":2.0}}', status: 400 },
  {
    name: 'atomize body past 4 MiB', method: 'POST', route: '/v1/atomize', body: `{"title":"${'a'.repeat((4 << 20) + 16)}"}`, status: 400,
    expect: (v, r) => (v.error.message !== 'http: request body too large' ? v.error.message
      : r.headers.connection !== 'close' ? 'no Connection: close' : null),
  },
  { name: 'extend without note', method: 'POST', route: '/v1/extend', body: small, status: 400, expect: (v) => (v.error.code === 'note_required' ? null : v.error.code) },
  { name: 'extend blank note', method: 'POST', route: '/v1/extend', body: ticket({ extensionNote: ' \n\u2003' }), status: 400 },
  { name: 'extend malformed body', method: 'POST', route: '/v1/extend', body: '[1]', status: 400, expect: (v) => (v.error.code === 'bad_request' ? null : v.error.code) },
];

const fallbackCases = [
  { name: 'atomize small ticket', method: 'POST', route: '/v1/atomize', body: small, status: 200, expect: taskCount(5) },
  { name: 'atomize empty object', method: 'POST', route: '/v1/atomize', body: '{}', status: 200 },
  { name: 'atomize null body', method: 'POST', route: '/v1/atomize', body: 'null', status: 200 },
  { name: 'atomize 1-task plan', method: 'POST', route: '/v1/atomize', body: withBounds(1, 1), status: 200, expect: taskCount(1) },
  { name: 'atomize 150-task plan', method: 'POST', route: '/v1/atomize', body: withBounds(150, 150), status: 200, expect: taskCount(150) },
  { name: 'atomize bounds 150..160', method: 'POST', route: '/v1/atomize', body: withBounds(150, 160), status: 200, expect: taskCount(155) },
  { name: 'atomize bounds -1..1000', method: 'POST', route: '/v1/atomize', body: withBounds(-1, 1000), status: 200, expect: taskCount(501) },
  {
    name: 'atomize capped plan', method: 'POST', route: '/v1/atomize', body: withBounds(1, 1e15), status: 200,
    expect: (v) => (v.notes.endsWith(' Task count capped at 10000 to bound the reply size.') ? null : v.notes),
  },
  { name: 'atomize 1 MiB ticket', method: 'POST', route: '/v1/atomize', body: large, status: 200 },
  {
    name: 'extend', method: 'POST', route: '/v1/extend', body: ticket({ extensionNote: 'Also <SAML> & OIDC' }), status: 200,
    expect: (v) => (v.model === 'offline-fallback' && v.task.effortCoefficient === 0.3 ? null : JSON.stringify(v).slice(0, 200)),
  },
  { name: 'extend 1 MiB ticket', method: 'POST', route: '/v1/extend', body: JSON.stringify({ ...JSON.parse(large), extensionNote: 'more' }), status: 200 },
];

// The operations port: readiness, a scrape, and the router's answers there.
const opsCases = [
  { name: 'readiness', method: 'GET', route: '/readyz', status: 200 },
  { name: 'readiness without body', method: 'HEAD', route: '/readyz', status: 200, docMethod: 'GET' },
  {
    name: 'scrape', method: 'GET', route: '/metrics', status: 200,
    expect: (v) => (/^zedored_build_info\{version="[^"]+",commit="[^"]+"\} 1$/m.test(v) ? null : 'no zedored_build_info series'),
  },
  { name: 'ops unknown path', method: 'GET', route: '/healthz', status: 404, router: 'NotFound' },
  { name: 'POST to metrics', method: 'POST', route: '/metrics', body: '{}', status: 405, router: 'MethodNotAllowed' },
];

// Model-path cases: the mock's answers are scripted before each request.
const isModel = (v) => (v.model === 'contract-model' ? null : `model ${v.model}: ${v.notes}`);
const modelCases = [
  { name: 'model atomize', answers: [{ text: modelTasks(3) }], method: 'POST', route: '/v1/atomize', body: small, status: 200, expect: isModel },
  { name: 'model 1-task plan', answers: [{ text: modelTasks(1) }], method: 'POST', route: '/v1/atomize', body: withBounds(1, 1), status: 200, expect: isModel },
  { name: 'model 150-task plan', answers: [{ text: modelTasks(150) }], method: 'POST', route: '/v1/atomize', body: withBounds(150, 150), status: 200, expect: (v) => isModel(v) ?? taskCount(150)(v) },
  { name: 'model 155 tasks of equal share', answers: [{ text: modelTasks(155, { effortCoefficient: 0.0065 }) }], method: 'POST', route: '/v1/atomize', body: small, status: 200, expect: isModel },
  {
    name: 'model task without criteria', method: 'POST', route: '/v1/atomize', body: small, status: 200,
    answers: [{ text: '```json\n{"tasks":[{"title":"A","description":"d","effortCoefficient":0.4},{"title":"B","effortCoefficient":0.6}],"notes":"n"}\n```' }],
    expect: (v) => isModel(v) ?? (v.tasks[0].acceptanceCriteria === null ? null : 'criteria not null'),
  },
  { name: 'model 1 MiB ticket', answers: [{ text: modelTasks(2) }], method: 'POST', route: '/v1/atomize', body: large, status: 200, expect: isModel },
  {
    name: 'model answers nonsense twice', answers: [{ text: 'no JSON here' }], method: 'POST', route: '/v1/atomize', body: small, status: 200,
    expect: (v) => (v.notes.startsWith('LLM unavailable (invalid JSON after retry: ') ? null : v.notes),
  },
  {
    name: 'provider error', answers: [{ status: 500, body: '{"error":"<down> & out"}' }], method: 'POST', route: '/v1/atomize', body: small, status: 200,
    expect: (v) => (v.model === 'offline-fallback' ? null : v.model),
  },
  { name: 'provider hangs up', answers: [{ hangup: true }], method: 'POST', route: '/v1/extend', body: ticket({ extensionNote: 'x' }), status: 200 },
  {
    name: 'model extend', method: 'POST', route: '/v1/extend', body: ticket({ extensionNote: 'x' }), status: 200,
    answers: [{ text: '{"task":{"title":"E","description":"d","acceptanceCriteria":["c"],"effortCoefficient":2.5},"notes":"n"}' }],
    expect: (v) => isModel(v) ?? (v.task.effortCoefficient === 0.3 ? null : `coefficient ${v.task.effortCoefficient}`),
  },
  {
    name: 'model extend of 2', method: 'POST', route: '/v1/extend', body: ticket({ extensionNote: 'x' }), status: 200,
    answers: [{ text: '{"task":{"title":"E","description":"d","effortCoefficient":2},"notes":"n"}' }],
    expect: (v) => isModel(v) ?? (v.task.effortCoefficient === 2 ? null : `coefficient ${v.task.effortCoefficient}`),
  },
  { name: 'model path, bad body', answers: [{ text: modelTasks(1) }], method: 'POST', route: '/v1/atomize', body: '{', status: 400 },
];

// The opt-in signals, on an instance with all of them: PLAN_SOURCE_HEADER, OVERLOAD_STATUS with a
// breaker that opens on the first failure, and CORS for one origin. In order: the provider's
// failure opens the breaker for the cases after it.
const origin = 'https://tracker.example';
const fromPage = { ...auth, Origin: origin };
const corsReply = (r) => (r.headers['access-control-allow-origin'] !== origin ? `Access-Control-Allow-Origin ${r.headers['access-control-allow-origin']}`
  : r.headers['access-control-expose-headers'] !== 'Retry-After, X-Request-Id, Zedored-Plan' ? `Expose-Headers ${r.headers['access-control-expose-headers']}`
    : r.headers.vary !== 'Origin' ? `Vary ${r.headers.vary}` : null);
const planHeader = (want) => (v, r) => (r.headers['zedored-plan'] !== want ? `Zedored-Plan ${r.headers['zedored-plan']}, want ${want}` : corsReply(r));
const signalCases = [
  {
    name: 'preflight', method: 'OPTIONS', route: '/v1/atomize', status: 204,
    headers: { Origin: origin, 'Access-Control-Request-Method': 'POST', 'Access-Control-Request-Headers': 'authorization, content-type' },
    expect: (v, r) => (r.headers['access-control-allow-origin'] !== origin ? 'no Access-Control-Allow-Origin'
      : r.headers['access-control-max-age'] !== '600' ? 'no Access-Control-Max-Age' : null),
  },
  {
    name: 'preflight from elsewhere', method: 'OPTIONS', route: '/v1/extend', status: 204, headers: { Origin: 'https://elsewhere.example' },
    expect: (v, r) => (r.headers['access-control-allow-origin'] ? 'Access-Control-Allow-Origin for an origin not allowed' : null),
  },
  { name: 'GET to atomize lists OPTIONS', method: 'GET', route: '/v1/atomize', status: 405, router: 'MethodNotAllowed', headers: {} },
  { name: 'gated from a page', method: 'POST', route: '/v1/atomize', body: small, status: 401, headers: { Origin: origin }, expect: (v, r) => corsReply(r) },
  { name: 'model plan', answers: [{ text: modelTasks(3) }], method: 'POST', route: '/v1/atomize', body: small, status: 200, headers: fromPage, expect: planHeader('model') },
  {
    name: 'provider failure opens the breaker', answers: [{ status: 500, body: 'down' }], method: 'POST', route: '/v1/extend',
    body: ticket({ extensionNote: 'x' }), status: 200, headers: fromPage, expect: planHeader('fallback; reason=provider_status'),
  },
  { name: 'overloaded atomize', answers: [{ text: modelTasks(3) }], method: 'POST', route: '/v1/atomize', body: small, status: 503, headers: fromPage, expect: (v, r) => corsReply(r) },
  { name: 'overloaded extend', answers: [{ text: modelTasks(3) }], method: 'POST', route: '/v1/extend', body: ticket({ extensionNote: 'x' }), status: 503 },
];

async function run(port, c) {
  if (c.docMethod) {
    // HEAD on the operations port is documented with its GET.
    const r = await request(port, c.method, c.route, '', {});
    const resp = deref(doc.paths[c.route][c.docMethod.toLowerCase()].responses[String(c.status)]);
    if (r.status !== c.status) fail(c, `status ${r.status}, want ${c.status}`);
    if (!resp) fail(c, `status ${r.status} is not documented`);
    if (r.bytes?.length) fail(c, 'unexpected body');
    return;
  }
  const headers = c.headers ?? auth;
  const r = await request(port, c.method, c.target ?? c.route, c.body ?? '', headers, { raw: c.raw });
  checkReply(c, r);
}

// Every case of the tables is also sent to the other path's instance where its reply does not
// depend on the planner, so both instances are held to the whole document.
const mock = await startMock(mockBin);
const fallback = await startService(zedoredBin, { ZEDORED_TOKEN: 's3cret', METRICS_PORT: '0' });
const model = await startService(zedoredBin, {
  ZEDORED_TOKEN: 's3cret', ANTHROPIC_API_KEY: 'dummy', ANTHROPIC_OPENAI_BASE_URL: mock.baseURL, ANTHROPIC_MODEL: 'contract-model',
});
const signals = await startService(zedoredBin, {
  ZEDORED_TOKEN: 's3cret', ANTHROPIC_API_KEY: 'dummy', ANTHROPIC_OPENAI_BASE_URL: mock.baseURL, ANTHROPIC_MODEL: 'contract-model',
  PLAN_SOURCE_HEADER: 'on', OVERLOAD_STATUS: '503', CORS_ALLOW_ORIGINS: origin, LLM_BREAKER_FAILURES: '1', LLM_BREAKER_OPEN: '300s',
});
let ran = 0;
try {
  for (const c of [...frameCases, ...fallbackCases]) {
    await run(fallback.port, c);
    ran++;
  }
  for (const c of frameCases) {
    await run(model.port, { ...c, name: `model instance: ${c.name}` });
    ran++;
  }
  for (const c of opsCases) {
    await run(fallback.metricsPort, { ...c, name: `operations port: ${c.name}` });
    ran++;
  }
  for (const c of modelCases) {
    await mock.script(c.answers);
    await run(model.port, c);
    ran++;
  }
  for (const c of signalCases) {
    if (c.answers) await mock.script(c.answers);
    await run(signals.port, { ...c, name: `signals instance: ${c.name}` });
    ran++;
  }
  // Each operation's curl example, run as written but for the instance's address, gets the
  // reply the operation documents for 200: its schema, and for JSON its example.
  for (const [route, item] of Object.entries(doc.paths)) {
    for (const [method, op] of Object.entries(item)) {
      if (!op?.responses) continue;
      const c = { name: `curl example of ${method.toUpperCase()} ${route}` };
      const sample = (op['x-codeSamples'] ?? []).find((x) => x.lang === 'Shell' && x.source.startsWith('curl '));
      if (!sample) {
        fail(c, 'no curl example');
        continue;
      }
      // A preflight is answered only where CORS is on.
      const port = method === 'options' ? signals.port : fallback.port;
      const cmd = sample.source.replaceAll('localhost:8090', `127.0.0.1:${port}`)
        .replaceAll('localhost:9090', `127.0.0.1:${fallback.metricsPort}`);
      const r = spawnSync('bash', ['-c', cmd], { encoding: 'utf8', timeout: 60000 });
      ran++;
      if (r.status !== 0) {
        fail(c, `exited ${r.status ?? r.error}: ${r.stderr}`);
        continue;
      }
      const status = op.responses['200'] ? '200' : '204';
      const ok = deref(op.responses[status]);
      const [type, media] = Object.entries(ok.content ?? {})[0] ?? [];
      if (!media) {
        if (!r.stdout.startsWith(`HTTP/1.1 ${status} `)) fail(c, `no ${status}: ${r.stdout.slice(0, 200)}`);
        continue;
      }
      let value = r.stdout;
      try {
        if (type === 'application/json') value = JSON.parse(r.stdout);
      } catch (e) {
        fail(c, `not JSON: ${r.stdout.slice(0, 200)}`);
        continue;
      }
      const v = validatorFor(media.schema);
      if (!v(value)) fail(c, `reply does not match the schema: ${ajv.errorsText(v.errors)}`);
      else if (type === 'application/json' && media.example !== undefined && !isDeepStrictEqual(value, media.example)) {
        fail(c, `reply is not the documented example: ${r.stdout.slice(0, 300)}`);
      }
    }
  }
} finally {
  for (const p of [fallback, model, signals, mock]) p.kill();
}
if (failures.length) {
  console.error(`${failures.length} replies do not match docs/openapi.yaml:\n  ${failures.join('\n  ')}`);
  process.exit(1);
}
console.log(`${ran} replies match docs/openapi.yaml`);
