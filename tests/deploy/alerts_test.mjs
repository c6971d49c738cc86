// The alert rules: taken out of the PrometheusRule the way its header tells a plain Prometheus
// user to (sed), checked to be exactly the object's spec, then `promtool check rules` and
// `promtool test rules` with alerts_test.yml. Exits 77 (a skip) without promtool.
//
// usage: node alerts_test.mjs [PROMTOOL]
import { spawnSync } from 'node:child_process';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import yaml from 'js-yaml';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../..');
const promtool = process.argv[2] || 'promtool';
const ruleFile = path.join(root, 'deploy/kubernetes/monitoring/prometheusrule.yaml');

const header = fs.readFileSync(ruleFile, 'utf8').match(/^#\s+(sed '[^']+') \S+ > zedored-rules\.yml$/m);
assert.ok(header, 'the header does not show how to take the rules out');
const script = header[1].slice("sed '".length, -1);
const sed = spawnSync('sed', [script, ruleFile], { encoding: 'utf8' });
assert.equal(sed.status, 0, sed.stderr);
const object = yaml.load(fs.readFileSync(ruleFile, 'utf8'));
assert.equal(object.kind, 'PrometheusRule');
assert.deepEqual(yaml.load(sed.stdout), object.spec, 'the sed line does not give the object\'s spec');

// Each alert is tested: the test file names every one of them.
const tests = yaml.load(fs.readFileSync(path.join(here, 'alerts_test.yml'), 'utf8'));
const alerts = object.spec.groups.flatMap((g) => g.rules).map((r) => r.alert).filter(Boolean);
const tested = new Set(tests.tests.flatMap((t) => t.alert_rule_test.map((a) => a.alertname)));
for (const a of alerts) assert.ok(tested.has(a), `${a} has no case in alerts_test.yml`);

if (spawnSync(promtool, ['--version']).error) {
  console.log(`${promtool} not found: promtool check and test skipped`);
  process.exit(77);
}
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zedored-alerts-'));
try {
  fs.writeFileSync(path.join(dir, 'zedored-rules.yml'), sed.stdout);
  fs.copyFileSync(path.join(here, 'alerts_test.yml'), path.join(dir, 'alerts_test.yml'));
  for (const args of [['check', 'rules', 'zedored-rules.yml'], ['test', 'rules', 'alerts_test.yml']]) {
    const r = spawnSync(promtool, args, { cwd: dir, encoding: 'utf8' });
    if (r.status !== 0) {
      console.error(`promtool ${args.join(' ')}:\n${r.stdout}${r.stderr}`);
      process.exit(1);
    }
  }
} finally {
  fs.rmSync(dir, { recursive: true, force: true });
}
console.log(`${alerts.length} alerts checked and tested`);
