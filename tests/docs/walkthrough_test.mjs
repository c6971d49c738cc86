// Runs README's mock-provider walkthrough as written (its shell blocks, with the build's own
// binaries for ./build/release and without the build line) and holds the output to the plan and
// the stats the README shows; both processes it started must be gone when it ends. Then the
// mock's own lines: every mode names its port the same way, and a port it cannot listen on is
// one plain line and exit status 1.
//
// usage: node walkthrough_test.mjs BUILD_DIR
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const build = path.resolve(process.argv[2]);
const mockBin = path.join(build, 'tools/mock-llm/mock-llm');
const readme = fs.readFileSync(path.join(root, 'README.md'), 'utf8');
const section = readme.split(/^## /m).find((s) => s.startsWith('Running against the mock provider'));
assert.ok(section, 'README has no mock-provider section');
const blocks = (lang) => [...section.matchAll(new RegExp('^```' + lang + '\\n([\\s\\S]*?)^```$', 'gm'))].map((m) => m[1]);

const script = blocks('sh').join('').split('\n').filter((l) => !l.startsWith('cmake ')).join('\n')
  .replaceAll('./build/release/', `${build}/`);
// The walkthrough ends with its kill; the processes must then exit by themselves.
const run = spawnSync('bash', ['-c', `set -u\n${script}\nwait $service_pid $mock_pid\necho; echo "pids $service_pid $mock_pid"`], {
  encoding: 'utf8', timeout: 60000, cwd: root,
});
assert.equal(run.status, 0, `walkthrough failed (${run.error ?? run.status}):\n${run.stderr}`);
const [plan] = blocks('json');
assert.ok(run.stdout.includes(plan.trim()), `the plan is not the README's:\n${run.stdout.slice(0, 2000)}`);
const stats = section.match(/_mock\/stats\s+# (\{.*\})/)[1];
assert.ok(run.stdout.includes(stats), `the stats are not the README's ${stats}`);
for (const pid of run.stdout.match(/^pids (\d+) (\d+)$/m).slice(1)) {
  assert.throws(() => process.kill(Number(pid), 0), `process ${pid} still runs`);
}

// Starts the mock with args; resolves with its first stdout line, or its exit and stderr.
function startMock(args) {
  return new Promise((resolve) => {
    const p = spawn(mockBin, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    let err = '';
    p.stderr.on('data', (d) => (err += d));
    const rl = readline.createInterface({ input: p.stdout });
    rl.once('line', (line) => resolve({ p, line }));
    p.on('close', (code) => resolve({ p, code, err }));
  });
}
const taken = await startMock(['--port', '0']);
const port = Number(taken.line.match(/^mock-llm listening on port (\d+)$/)?.[1]);
assert.ok(port > 0, taken.line);
try {
  const cases = [
    { args: ['--black-hole', '--port', '0'], line: /^mock-llm black hole listening on port [1-9]\d*$/ },
    { args: ['--port', String(port)], code: 1 },
    { args: ['--black-hole', '--port', String(port)], code: 1 },
  ];
  for (const c of cases) {
    const r = await startMock(c.args);
    if (c.line) {
      assert.match(r.line ?? '', c.line, `${c.args.join(' ')}: ${r.err}`);
      r.p.kill();
    } else {
      assert.equal(r.code, c.code, `${c.args.join(' ')} exited ${r.code}`);
      assert.equal(r.err, `mock-llm: cannot listen on port ${port}: Address already in use\n`, c.args.join(' '));
    }
  }
} finally {
  taken.p.kill();
}
console.log('the walkthrough runs as written; the mock names its port in every mode');
