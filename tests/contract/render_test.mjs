// Renders docs/openapi.yaml as its readers see it (Redocly's build-docs, the HTML prerendered)
// and fails on what reads badly there: schema merges the renderer cannot make, and types it
// spells "or null or null" (a nullable list of nullable items).
//
// usage: node render_test.mjs REDOCLY_CLI_JS [API_DOCUMENT]
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const [cli, api = path.join(root, 'docs/openapi.yaml')] = process.argv.slice(2);
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zedored-render-'));
const out = path.join(dir, 'api.html');
const r = spawnSync(process.execPath, [cli, 'build-docs', api, '-o', out], {
  cwd: root, encoding: 'utf8', env: { ...process.env, REDOCLY_TELEMETRY: 'off', REDOCLY_SUPPRESS_UPDATE_NOTICE: 'true' },
});
const failures = [];
const log = `${r.stdout}\n${r.stderr}`;
if (r.status !== 0) failures.push(`build-docs exited ${r.status}:\n${log}`);
for (const line of log.split('\n')) if (/Incompatible types|warning/i.test(line)) failures.push(`build-docs: ${line.trim()}`);
const html = fs.existsSync(out) ? fs.readFileSync(out, 'utf8') : '';
for (const m of html.matchAll(/[\w ]{0,40}or null or null/g)) failures.push(`rendered "${m[0].trim()}"`);
// Every operation made it onto the page.
const doc = fs.readFileSync(api, 'utf8');
for (const m of doc.matchAll(/^ {6}summary: (.+)$/gm)) if (!html.includes(m[1].trim())) failures.push(`"${m[1].trim()}" is not on the page`);
fs.rmSync(dir, { recursive: true, force: true });
if (failures.length) {
  console.error(failures.join('\n'));
  process.exit(1);
}
console.log(`${path.relative(root, api)} renders cleanly`);
