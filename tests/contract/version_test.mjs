// One version, CMake's project(): the API document, the binary's --version, the image tag the
// manifests deploy and the tags the build commands name must all say it.
//
// usage: node version_test.mjs VERSION ZEDORED_BIN
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import yaml from 'js-yaml';

const [version, bin] = process.argv.slice(2);
if (!version || !bin) {
  console.error('usage: version_test.mjs VERSION ZEDORED_BIN');
  process.exit(2);
}
const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const read = (f) => fs.readFileSync(path.join(root, f), 'utf8');
const failures = [];
const check = (ok, msg) => ok || failures.push(msg);

const doc = yaml.load(read('docs/openapi.yaml'));
check(doc.info?.version === version, `docs/openapi.yaml info.version ${doc.info?.version}, the project's is ${version}`);

const out = execFileSync(bin, ['--version'], { encoding: 'utf8' });
check(out.startsWith(`zedored ${version} (commit `), `--version says ${out.trim()}`);

const kustomization = yaml.load(read('deploy/kubernetes/kustomization.yaml'));
for (const i of kustomization.images ?? []) check(i.newTag === version, `kustomization.yaml tags ${i.name} ${i.newTag}`);

// Image tags written out in build and deploy instructions.
for (const f of ['Containerfile', 'README.md', 'deploy/kubernetes/kustomization.yaml']) {
  for (const m of read(f).matchAll(/zedored:(\d+\.\d+\.\d+)\b/g)) check(m[1] === version, `${f} names the image tag ${m[1]}`);
}

if (failures.length) {
  console.error(failures.join('\n'));
  process.exit(1);
}
console.log(`version ${version} everywhere`);
