// Renders docs/openapi.yaml as its readers see it (scripts/api-page.mjs: Redocly's build-docs
// with the renderer bundled into the page) and fails on what reads badly there: schema merges
// the renderer cannot make, types it spells "or null or null" (a nullable list of nullable
// items), an operation missing from the page, and anything the page would fetch from the
// network (a script, style sheet, font, image or frame from an http(s) address).
//
// usage: node render_test.mjs [API_DOCUMENT]
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const [api = path.join(root, 'docs/openapi.yaml')] = process.argv.slice(2);
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zedored-render-'));
const out = path.join(dir, 'api.html');
const r = spawnSync(process.execPath, [path.join(root, 'scripts/api-page.mjs'), out, api], { cwd: root, encoding: 'utf8' });
const failures = [];
const log = `${r.stdout}\n${r.stderr}`;
if (r.status !== 0) failures.push(`build-docs exited ${r.status}:\n${log}`);
for (const line of log.split('\n')) if (/Incompatible types|warning/i.test(line)) failures.push(`build-docs: ${line.trim()}`);
const html = fs.existsSync(out) ? fs.readFileSync(out, 'utf8') : '';
for (const m of html.matchAll(/[\w ]{0,40}or null or null/g)) failures.push(`rendered "${m[0].trim()}"`);
// What a browser would load: elements naming an http(s) source, and style sheets importing or
// pointing at one (fonts included). A link a reader may follow (<a href>) loads nothing.
const external = [
  /<(?:script|img|iframe|frame|embed|source|audio|video|input)\b[^>]*\ssrc\s*=\s*["']?(?:https?:)?\/\/[^"'\s>]*/gi,
  /<link\b[^>]*\shref\s*=\s*["']?(?:https?:)?\/\/[^"'\s>]*/gi,
  /<object\b[^>]*\sdata\s*=\s*["']?(?:https?:)?\/\/[^"'\s>]*/gi,
  /@import\s+(?:url\()?\s*["']?(?:https?:)?\/\/[^"')\s;]*/gi,
  /url\(\s*["']?(?:https?:)?\/\/[^"')\s]*/gi,
];
for (const re of external) for (const m of html.matchAll(re)) failures.push(`the page loads from the network: ${m[0].slice(0, 160)}`);
if (!/<script src="data:text\/javascript;base64,/.test(html)) failures.push('the renderer is not bundled into the page');

// Every operation made it onto the page.
const doc = fs.readFileSync(api, 'utf8');
for (const m of doc.matchAll(/^ {6}summary: (.+)$/gm)) if (!html.includes(m[1].trim())) failures.push(`"${m[1].trim()}" is not on the page`);
fs.rmSync(dir, { recursive: true, force: true });
if (failures.length) {
  console.error(failures.join('\n'));
  process.exit(1);
}
console.log(`${path.relative(root, api)} renders cleanly`);
