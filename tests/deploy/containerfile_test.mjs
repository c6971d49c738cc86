// Checks the Containerfile without a container engine: the runtime stage's packages must cover
// every shared library the built binary needs (its ELF entries and the libraries it names for
// dlopen, with everything those pull in), it must hold no build tools, and its HEALTHCHECK must
// pass against a running service.
//
// usage: node containerfile_test.mjs ZEDORED_BIN
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startService } from '../support/procs.mjs';

const bin = process.argv[2];
const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const failures = [];
const check = (ok, msg) => ok || failures.push(msg);

// Instructions of each stage, continuation lines joined.
const text = fs.readFileSync(path.join(root, 'Containerfile'), 'utf8').replace(/\\\n/g, ' ');
const stages = [];
for (const line of text.split('\n')) {
  const m = line.match(/^\s*([A-Z]+)\s+(.*)$/);
  if (!m) continue;
  const [, op, arg] = m;
  if (op === 'FROM') {
    const [, image, name] = arg.match(/^(\S+)(?:\s+AS\s+(\S+))?/i);
    stages.push({ image, name, ops: [] });
  } else {
    stages.at(-1).ops.push({ op, arg: arg.trim() });
  }
}
const runtime = stages.at(-1);
const ops = (op) => runtime.ops.filter((o) => o.op === op).map((o) => o.arg);
const installed = ops('RUN').flatMap((r) => {
  const m = r.match(/apt-get install ((?:\s*[-\w.+=]+)+)/);
  return m ? m[1].trim().split(/\s+/).filter((w) => !w.startsWith('-')) : [];
});

check(stages.length >= 2, 'the Containerfile has one stage');
for (const s of stages) check(/^(docker\.io\/library\/)?debian:12(-slim)?$/.test(s.image), `stage ${s.name}: ${s.image} is not Debian 12`);
check(stages[0].ops.some((o) => o.op === 'RUN' && /-dev\b/.test(o.arg)), 'the build stage installs no -dev packages');
check(installed.length > 0, 'the runtime stage installs nothing');
for (const p of installed) check(!/-dev$|^(g\+\+|gcc|make|cmake|build-essential)$/.test(p), `runtime stage installs build tool ${p}`);
const user = ops('USER').at(-1) ?? '';
check(/^[1-9]\d*(:[1-9]\d*)?$/.test(user), `runtime USER "${user}" is not a numeric non-root user`);
check(ops('EXPOSE').includes('8090'), 'port 8090 not exposed');
check(ops('STOPSIGNAL').includes('SIGTERM'), 'STOPSIGNAL is not SIGTERM');
check(runtime.ops.some((o) => o.op === 'COPY' && /--from=build\b/.test(o.arg)), 'the binary is not copied from the build stage');

// .git is not in the build context: the commit must come in as a build argument and reach CMake.
const build = stages[0];
check(build.ops.some((o) => o.op === 'ARG' && /^ZEDORED_COMMIT(=|$)/.test(o.arg)), 'the build stage declares no ARG ZEDORED_COMMIT');
check(build.ops.some((o) => o.op === 'RUN' && /cmake\b[^&]*-DZEDORED_COMMIT="?\$\{?ZEDORED_COMMIT\b/.test(o.arg)), 'the commit argument is not passed to cmake');
check(/\.git\b/.test(fs.readFileSync(path.join(root, '.containerignore'), 'utf8')) === true, '.containerignore no longer leaves .git out: update this check');
// podman's default OCI format drops HEALTHCHECK: the documented command must ask for docker's.
for (const m of text.matchAll(/podman build\b[^\n]*/g)) check(/--format[ =]docker\b/.test(m[0]), `"${m[0].trim()}" drops HEALTHCHECK without --format docker`);
check(/podman build\b/.test(text), 'the Containerfile no longer says how to build it');

// Every library the binary loads: ldd's closure, plus each library it names (dlopen) and theirs.
function lddPaths(file) {
  const out = execFileSync('ldd', [file], { encoding: 'utf8' });
  return [...out.matchAll(/=>\s+(\/\S+)|^\s+(\/\S+)/gm)].map((m) => m[1] ?? m[2]);
}
const cache = execFileSync('ldconfig', ['-p'], { encoding: 'utf8' });
const binBytes = fs.readFileSync(bin).toString('latin1');
const named = new Set([...binBytes.matchAll(/lib[\w+-]+\.so(?:\.\d+)+/g)].map((m) => m[0]));
const libs = new Set(lddPaths(bin));
for (const soname of named) {
  const m = cache.match(new RegExp(`^\\s+${soname.replace(/[.+]/g, '\\$&')} \\(libc6,x86-64[^)]*\\) => (\\S+)$`, 'm'));
  if (!m) {
    failures.push(`${soname}, named by the binary, is not installed here`);
    continue;
  }
  libs.add(m[1]);
  for (const p of lddPaths(m[1])) libs.add(p);
}
check(named.has('libcurl.so.4'), 'the binary no longer names libcurl.so.4: the scan for dlopen names is stale');

function owner(file) {
  const real = fs.realpathSync(file);
  for (const f of new Set([file, real, real.replace(/^\/usr\/lib\//, '/lib/'), real.replace(/^\/lib\//, '/usr/lib/')])) {
    const r = spawnSync('dpkg', ['-S', f], { encoding: 'utf8' });
    if (r.status === 0) return r.stdout.split(':')[0];
  }
  return null;
}
const aptDepends = spawnSync('apt-cache', ['depends', '--recurse', '--no-recommends', '--no-suggests', '--no-conflicts',
  '--no-breaks', '--no-replaces', '--no-enhances', ...installed], { encoding: 'utf8', maxBuffer: 64 << 20 });
check(aptDepends.status === 0, `apt-cache depends failed: ${aptDepends.stderr}`);
const covered = new Set(aptDepends.stdout.split('\n').filter((l) => /^\S/.test(l)).map((l) => l.trim().replace(/:\w+$/, '')));
const needed = new Map();
for (const lib of libs) {
  const pkg = owner(lib);
  if (!pkg) failures.push(`${lib} belongs to no Debian package`);
  else needed.set(pkg, lib);
}
for (const [pkg, lib] of needed) check(covered.has(pkg), `${lib} comes from ${pkg}, which the runtime stage does not install`);

// The health check, run as the image would run it, against a live service.
const hc = ops('HEALTHCHECK').at(-1) ?? '';
check(hc.includes('/healthz'), 'HEALTHCHECK does not ask /healthz');
const cmd = hc.match(/CMD\s+(\[.*\])\s*$/);
if (!cmd) {
  failures.push('HEALTHCHECK is not in exec form');
} else {
  const argv = JSON.parse(cmd[1]);
  const svc = await startService(bin);
  try {
    const r = spawnSync(argv[0], argv.slice(1), { env: { PATH: process.env.PATH, PORT: String(svc.port) }, stdio: ['ignore', 'pipe', 'pipe'], timeout: 30000 });
    check(r.status === 0, `HEALTHCHECK fails against a healthy service (status ${r.status}) ${r.stderr}`);
  } finally {
    svc.kill();
  }
  const svcExit = await svc.exited;
  check(svcExit === 0, `service exited with ${svcExit} on SIGTERM`);
}

if (failures.length) {
  console.error(failures.join('\n'));
  process.exit(1);
}
console.log(`runtime stage covers ${needed.size} packages: ${[...needed.keys()].sort().join(' ')}`);
