// The dashboard and the alert rules name only series the service exposes, with labels those
// series carry: every query is held against a scrape of the running binary with every feature
// that adds series on (an API key, the circuit breaker, the metrics port), after one planning
// request whose model call fails, so the provider's status series has a sample too.
//
// usage: node series_test.mjs ZEDORED_BIN
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import yaml from 'js-yaml';
import { request, startService } from '../support/procs.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const [bin] = process.argv.slice(2);

// A port that refuses connections: the model call fails at once, with no reply.
const closedPort = await new Promise((resolve) => {
  const s = net.createServer().listen(0, '127.0.0.1', () => {
    const { port } = s.address();
    s.close(() => resolve(port));
  });
});
const svc = await startService(bin, {
  METRICS_PORT: '0', ANTHROPIC_API_KEY: 'k', ZEDORED_TOKEN: 't', LLM_BREAKER_FAILURES: '5',
  ANTHROPIC_OPENAI_BASE_URL: `http://127.0.0.1:${closedPort}/v1`,
});
let scrape;
try {
  const r = await request(svc.port, 'POST', '/v1/atomize', '{"title":"t"}', { Authorization: 'Bearer t' });
  assert.equal(r.status, 200, r.body);
  scrape = (await request(svc.metricsPort, 'GET', '/metrics')).body;
} finally {
  svc.kill();
  await svc.exited;
}

// Family name -> the names a query may use for it, and the labels its samples carry.
const families = new Map();
for (const [, name, type] of scrape.matchAll(/^# TYPE (\S+) (\S+)$/gm)) {
  families.set(name, { type, labels: new Set() });
}
const familyOf = new Map();
for (const [name, f] of families) {
  const names = f.type === 'histogram' ? ['_bucket', '_sum', '_count'].map((s) => name + s) : [name];
  for (const n of names) familyOf.set(n, name);
}
for (const [, name, labels] of scrape.matchAll(/^([a-zA-Z_:][\w:]*)\{([^}]*)\}/gm)) {
  const f = families.get(familyOf.get(name));
  if (f) for (const [, l] of labels.matchAll(/(\w+)="/g)) f.labels.add(l);
}
assert.ok(families.has('zedored_model_breaker_state') && families.get('zedored_provider_responses_total').labels.has('status'),
  'the scrape lacks the breaker or the provider status series');

// What Prometheus adds to every series of a target (a static job or the operator's ServiceMonitor).
const targetLabels = ['job', 'instance', 'namespace', 'pod', 'service', 'container', 'endpoint'];
const failures = [];
const seriesName = /\b((?:zedored|process)_[a-zA-Z0-9_:]*)\b/g;

function checkQuery(where, expr) {
  const used = [...expr.matchAll(seriesName)].map((m) => m[1]);
  if (used.length === 0) failures.push(`${where}: names none of the service's series: ${expr}`);
  const allowed = new Set(targetLabels);
  for (const name of used) {
    const fam = families.get(familyOf.get(name));
    if (!fam) {
      failures.push(`${where}: ${name} is not a series the service exposes`);
      continue;
    }
    for (const l of fam.labels) allowed.add(l);
  }
  // Matchers right after a series name must name its own labels.
  for (const [, name, body] of expr.matchAll(/\b((?:zedored|process)_[\w:]*)\s*\{([^}]*)\}/g)) {
    const fam = families.get(familyOf.get(name));
    if (!fam) continue;
    for (const [, l] of body.matchAll(/(\w+)\s*(?:=~|!~|!=|=)/g)) {
      if (!fam.labels.has(l) && !targetLabels.includes(l)) failures.push(`${where}: ${name} has no label ${l}`);
    }
  }
  // Grouping and matching clauses: labels some named series, or the target, carries.
  for (const [, list] of expr.matchAll(/\b(?:by|without|on|ignoring|group_left|group_right)\s*\(([^)]*)\)/g)) {
    for (const l of list.split(',').map((s) => s.trim()).filter(Boolean)) {
      if (!allowed.has(l)) failures.push(`${where}: groups by ${l}, which none of its series carries`);
    }
  }
}

const dashboard = JSON.parse(fs.readFileSync(path.join(root, 'deploy/grafana/zedored.json'), 'utf8'));
const panels = dashboard.panels.flatMap((p) => [p, ...(p.panels ?? [])]);
const ids = panels.map((p) => p.id);
if (new Set(ids).size !== ids.length) failures.push('panel ids are not unique');
for (const p of panels.filter((p) => p.type !== 'row')) {
  if (!(p.targets?.length > 0)) failures.push(`panel "${p.title}" has no query`);
  if (p.datasource?.uid !== '${datasource}') failures.push(`panel "${p.title}" does not use the datasource variable`);
  for (const t of p.targets ?? []) checkQuery(`panel "${p.title}"`, t.expr);
}
for (const v of dashboard.templating.list.filter((v) => v.type === 'query')) checkQuery(`variable ${v.name}`, v.definition);

const rules = yaml.load(fs.readFileSync(path.join(root, 'deploy/kubernetes/monitoring/prometheusrule.yaml'), 'utf8'));
for (const r of rules.spec.groups.flatMap((g) => g.rules)) checkQuery(`alert ${r.alert ?? r.record}`, r.expr);

if (failures.length) {
  console.error(failures.join('\n'));
  process.exit(1);
}
console.log(`${panels.length} panels and ${rules.spec.groups.flatMap((g) => g.rules).length} rules name only the ${families.size} series families the service exposes`);
