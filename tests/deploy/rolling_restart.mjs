// Three instances on loopback behind nginx (passive health checks, next upstream on connection
// errors), a steady mix of load through it, and a rolling restart: SIGTERM one instance, wait
// for it to exit, start its replacement on the same port, wait until it answers, next; twice
// over all three. Every client request must succeed. Prints requests sent, failures and the
// p99 latency during the restarts against the p99 before them.
// A POST that nginx has sent on a keep-alive connection is never retried elsewhere: a draining
// instance must answer every request whose bytes reached it. Any failure exits 1.
//
// usage: node rolling_restart.mjs ZEDORED_BIN MOCK_LLM_BIN [NGINX_BIN]
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { request, startMock, startService } from '../support/procs.mjs';

const [zedoredBin, mockBin, nginxArg] = process.argv.slice(2);
const nginxBin = nginxArg ?? ['/usr/sbin/nginx', '/usr/bin/nginx'].find((p) => fs.existsSync(p));
if (!zedoredBin || !mockBin || !nginxBin) {
  console.error('usage: rolling_restart.mjs ZEDORED_BIN MOCK_LLM_BIN [NGINX_BIN] (nginx not found)');
  process.exit(2);
}
const workers = 16;
const baselineMs = 5000;
const rounds = 2;
const modelDelayMs = 200;

const plan = JSON.stringify({
  tasks: [
    { title: 'A', description: 'd', acceptanceCriteria: ['c'], effortCoefficient: 0.5 },
    { title: 'B', description: 'd', acceptanceCriteria: ['c'], effortCoefficient: 0.5 },
  ],
  notes: 'n',
});
const mix = [
  { kind: 'healthz', weight: 4, method: 'GET', path: '/healthz', ok: (v) => v.status === 'ok' },
  {
    kind: 'small atomize', weight: 4, method: 'POST', path: '/v1/atomize',
    body: JSON.stringify({ title: 'Small ticket', description: 'Add SSO.', acceptanceCriteria: ['works'] }),
    ok: (v) => v.model === 'rolling-model' && v.tasks?.length === 2,
  },
  {
    kind: 'model atomize', weight: 2, method: 'POST', path: '/v1/atomize',
    body: JSON.stringify({ title: 'Slow model ticket', description: 'The model takes its time.' }),
    ok: (v) => v.model === 'rolling-model' && v.tasks?.length === 2,
  },
];
const totalWeight = mix.reduce((s, m) => s + m.weight, 0);

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'zedored-rolling-'));
const sock = path.join(work, 'lb.sock');
const procs = [];
let nginx;

function nginxConf(ports) {
  const servers = ports.map((p) => `    server 127.0.0.1:${p} max_fails=1 fail_timeout=1s;`).join('\n');
  return `daemon off;
worker_processes 2;
pid ${work}/nginx.pid;
error_log ${work}/error.log warn;
events { worker_connections 4096; }
http {
  map $status $failed { ~^[23] 0; default 1; }
  access_log ${work}/access.log combined if=$failed;
  client_body_temp_path ${work}/body;
  proxy_temp_path ${work}/proxy;
  fastcgi_temp_path ${work}/fastcgi;
  uwsgi_temp_path ${work}/uwsgi;
  scgi_temp_path ${work}/scgi;
  upstream zedored {
    zone zedored 64k;
${servers}
    keepalive 32;
  }
  server {
    listen unix:${sock};
    client_max_body_size 8m;
    location / {
      proxy_pass http://zedored;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_next_upstream error timeout;
      proxy_next_upstream_tries 3;
      proxy_connect_timeout 2s;
      proxy_read_timeout 130s;
      # Which instance answered, so the restart can tell when nginx sends to a replacement again.
      add_header X-Upstream $upstream_addr always;
    }
  }
}
`;
}

async function startNginx(ports) {
  fs.writeFileSync(path.join(work, 'nginx.conf'), nginxConf(ports));
  nginx = spawn(nginxBin, ['-p', work, '-c', path.join(work, 'nginx.conf')], { stdio: ['ignore', 'ignore', 'pipe'] });
  let err = '';
  nginx.stderr.on('data', (d) => (err += d));
  const exited = new Promise((resolve) => nginx.on('exit', resolve));
  nginx.exited = exited;
  // Ready once the socket answers a health check through it.
  const deadline = Date.now() + 20000;
  for (;;) {
    const r = await send(mix[0]).catch(() => null);
    if (r?.status === 200) return;
    if (nginx.exitCode !== null || Date.now() > deadline) throw new Error(`nginx did not start: ${err}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

const agent = new http.Agent({ keepAlive: true, maxSockets: workers });
function send(m) {
  return new Promise((resolve, reject) => {
    const req = http.request({ socketPath: sock, agent, method: m.method, path: m.path, headers: { 'Content-Type': 'application/json' } }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const upstream = String(res.headers['x-upstream'] ?? '').split(', ').at(-1);
        if (upstream) lastAnswered.set(upstream, Date.now());
        resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString('utf8') });
      });
      res.on('error', reject);
    });
    req.on('error', reject);
    req.setTimeout(60000, () => req.destroy(new Error('no reply within 60 s')));
    req.end(m.body);
  });
}

const lastAnswered = new Map();  // upstream address -> when it last answered through nginx
const samples = [];
const failures = [];
let phase = 'warm-up';
let running = true;
async function worker(id) {
  let n = id;
  while (running) {
    let pick = (n++ * 7919) % totalWeight;
    const m = mix.find((x) => (pick -= x.weight) < 0);
    const started = process.hrtime.bigint();
    const at = phase;
    try {
      const r = await send(m);
      const ms = Number(process.hrtime.bigint() - started) / 1e6;
      let good = r.status === 200;
      if (good) {
        try {
          good = m.ok(JSON.parse(r.body));
        } catch {
          good = false;
        }
      }
      if (!good) failures.push({ phase: at, kind: m.kind, what: `${r.status} ${r.body.slice(0, 160).replace(/\s+/g, ' ')}` });
      samples.push({ phase: at, kind: m.kind, ms });
    } catch (e) {
      failures.push({ phase: at, kind: m.kind, what: e.message });
      samples.push({ phase: at, kind: m.kind, ms: Number(process.hrtime.bigint() - started) / 1e6 });
    }
  }
}

function p99(phaseName, kind) {
  const xs = samples.filter((s) => s.phase === phaseName && (!kind || s.kind === kind)).map((s) => s.ms).sort((a, b) => a - b);
  return xs.length ? xs[Math.min(xs.length - 1, Math.floor(xs.length * 0.99))] : NaN;
}

let code = 1;
try {
  const mock = await startMock(mockBin);
  procs.push(mock);
  await mock.script([
    { when: 'Slow model ticket', delayMs: modelDelayMs, text: plan },
    { text: plan },
  ]);
  const env = { ANTHROPIC_API_KEY: 'dummy', ANTHROPIC_OPENAI_BASE_URL: mock.baseURL, ANTHROPIC_MODEL: 'rolling-model' };
  const instances = [];
  for (let i = 0; i < 3; i++) instances.push(await startService(zedoredBin, env));
  procs.push(...instances);
  const ports = instances.map((s) => s.port);
  await startNginx(ports);

  const load = Array.from({ length: workers }, (_, i) => worker(i));
  await new Promise((resolve) => setTimeout(resolve, 1000));
  phase = 'steady';
  await new Promise((resolve) => setTimeout(resolve, baselineMs));
  phase = 'restart';
  const restartStarted = Date.now();
  const exits = [];
  for (let round = 0; round < rounds; round++) {
    for (let i = 0; i < instances.length; i++) {
      const old = instances[i];
      old.kill('SIGTERM');
      exits.push(await old.exited);
      // The replacement takes the same port, so nginx's upstream list stays as it is.
      const fresh = await startService(zedoredBin, { ...env, PORT: String(ports[i]) });
      procs.push(fresh);
      instances[i] = fresh;
      const h = await request(fresh.port, 'GET', '/healthz');
      if (h.status !== 200) throw new Error(`replacement on port ${ports[i]} answers ${h.status}`);
      // Ready means back in rotation: nginx has passed the load a reply from it.
      const since = Date.now();
      const addr = `127.0.0.1:${ports[i]}`;
      while (!((lastAnswered.get(addr) ?? 0) > since)) {
        if (Date.now() - since > 20000) throw new Error(`nginx sent nothing to ${addr} within 20 s`);
        await new Promise((resolve) => setTimeout(resolve, 20));
      }
    }
  }
  const restartMs = Date.now() - restartStarted;
  phase = 'after';
  await new Promise((resolve) => setTimeout(resolve, 1000));
  running = false;
  await Promise.all(load);

  const counted = samples.filter((s) => s.phase === 'steady' || s.phase === 'restart');
  const counts = (ph) => samples.filter((s) => s.phase === ph).length;
  const failed = failures.filter((f) => f.phase !== 'warm-up');
  console.log(`requests sent: ${samples.length} (steady ${counts('steady')}, during restart ${counts('restart')}, after ${counts('after')}, warm-up ${counts('warm-up')})`);
  console.log(`failed requests: ${failed.length}`);
  console.log(`rolling restart: ${rounds} rounds over ${instances.length} instances in ${(restartMs / 1000).toFixed(1)} s; exit statuses ${exits.join(' ')}`);
  const fmt = (x) => (Number.isFinite(x) ? `${x.toFixed(1)} ms` : 'n/a');
  console.log(`p99 steady ${fmt(p99('steady'))}, during restart ${fmt(p99('restart'))}, ratio ${(p99('restart') / p99('steady')).toFixed(2)}`);
  for (const m of mix) console.log(`  ${m.kind}: p99 steady ${fmt(p99('steady', m.kind))}, during restart ${fmt(p99('restart', m.kind))}`);
  const byCause = new Map();
  for (const f of failed) {
    const key = `${f.phase}, ${f.kind}: ${f.what.slice(0, 60)}`;
    byCause.set(key, (byCause.get(key) ?? 0) + 1);
  }
  for (const [k, n] of byCause) console.log(`  ${n} failed (${k})`);
  if (failed.length) {
    // nginx says why: each line of its error log without the client part, counted.
    const log = path.join(work, 'error.log');
    const reasons = new Map();
    for (const l of fs.existsSync(log) ? fs.readFileSync(log, 'utf8').split('\n') : []) {
      const m = l.match(/\[(?:error|warn)\] \S+ \*\d+ (.*?)(?:, client:|$)/);
      if (m) reasons.set(m[1], (reasons.get(m[1]) ?? 0) + 1);
    }
    for (const [r, n] of reasons) console.log(`  nginx: ${n} x ${r}`);
  }
  code = failed.length === 0 && exits.every((e) => e === 0) && counted.length > 0 ? 0 : 1;
} catch (e) {
  console.error(e.stack ?? String(e));
} finally {
  running = false;
  agent.destroy();
  if (nginx && nginx.exitCode === null) {
    nginx.kill('SIGQUIT');
    await nginx.exited;
  }
  for (const p of procs) p.kill('SIGKILL');
  fs.rmSync(work, { recursive: true, force: true });
}
process.exit(code);
