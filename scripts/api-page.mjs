// Renders docs/openapi.yaml into one HTML page that needs no network: Redocly's build-docs
// prerenders it without web fonts (the theme in redocly.yaml names the system's), and the
// renderer the page would load from a CDN to come alive is put into the page itself, from the
// same version in node_modules.
//
// usage: node scripts/api-page.mjs OUT_HTML [API_DOCUMENT]
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const [out, api = path.join(root, 'docs/openapi.yaml')] = process.argv.slice(2);
if (!out) {
  console.error('usage: node scripts/api-page.mjs OUT_HTML [API_DOCUMENT]');
  process.exit(2);
}
const require = createRequire(path.join(root, 'package.json'));
const cli = require.resolve('@redocly/cli/bin/cli.js');
// build-docs hydrates the page with the renderer of its own dependency: bundle exactly that one.
const cliRequire = createRequire(cli);
const redocVersion = cliRequire('redoc/package.json').version;
const bundle = fs.readFileSync(path.join(path.dirname(cliRequire.resolve('redoc/package.json')), 'bundles/redoc.standalone.js'));

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zedored-api-page-'));
try {
  const raw = path.join(dir, 'api.html');
  const r = spawnSync(process.execPath, [cli, 'build-docs', api, '-o', raw, '--disableGoogleFont', '--config', path.join(root, 'redocly.yaml')], {
    cwd: root, encoding: 'utf8', env: { ...process.env, REDOCLY_TELEMETRY: 'off', REDOCLY_SUPPRESS_UPDATE_NOTICE: 'true' },
  });
  process.stdout.write(r.stdout);
  process.stderr.write(r.stderr);
  if (r.status !== 0) process.exit(r.status ?? 1);
  const html = fs.readFileSync(raw, 'utf8');
  const cdn = new RegExp(`<script src="https://[^"]+/redoc/v${redocVersion.replaceAll('.', '\\.')}/bundles/redoc\\.standalone\\.js"></script>`);
  if (!cdn.test(html)) {
    console.error(`build-docs no longer loads redoc ${redocVersion} from a CDN as expected: the page is not made offline`);
    process.exit(1);
  }
  // As a data: URL, not as the element's text: the bundle's own "<!--" and "<script" cannot then
  // change where the element ends.
  const inline = `<script src="data:text/javascript;base64,${Buffer.from(bundle).toString('base64')}"></script>`;
  // The prerendered markup comes from the command's own React and styled-components, not the
  // bundle's: hydrating it fails (React's errors 418 and 423) and React renders the page anew
  // anyway. Rendering from the same state straight away shows the prerendered page until then,
  // without the errors.
  const hydrate = 'Redoc.hydrate(__redoc_state, container)';
  if (!html.includes(hydrate)) {
    console.error('build-docs no longer starts the page with Redoc.hydrate as expected');
    process.exit(1);
  }
  const page = html.replace(cdn, () => inline)
    .replace(hydrate, 'Redoc.init(__redoc_state.spec.data, __redoc_state.options, container)');
  fs.mkdirSync(path.dirname(path.resolve(out)), { recursive: true });
  fs.writeFileSync(out, page);
} finally {
  fs.rmSync(dir, { recursive: true, force: true });
}
console.log(`${out}: ${api} with redoc ${redocVersion} inside`);
