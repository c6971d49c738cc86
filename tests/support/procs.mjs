// Starts the project's binaries as child processes for the Node.js tests and speaks HTTP to them
// over raw sockets, so a test sees exactly the bytes the service wrote.
import { spawn } from 'node:child_process';
import net from 'node:net';
import readline from 'node:readline';

// Resolves with the first line of the stream that matches re (its match), or rejects after limitMs.
function waitLine(stream, re, limitMs, what) {
  return new Promise((resolve, reject) => {
    const rl = readline.createInterface({ input: stream });
    const timer = setTimeout(() => {
      rl.close();
      reject(new Error(`${what}: no line matching ${re} within ${limitMs} ms`));
    }, limitMs);
    rl.on('line', (line) => {
      const m = line.match(re);
      if (m) {
        clearTimeout(timer);
        rl.close();
        resolve(m);
      }
    });
  });
}

export class child {
  constructor(bin, args, env) {
    this.proc = spawn(bin, args, { env: { PATH: process.env.PATH, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    this.stdout = [];
    this.exited = new Promise((resolve) => this.proc.on('exit', (code, sig) => resolve(sig ? 128 : code)));
    readline.createInterface({ input: this.proc.stdout }).on('line', (l) => this.stdout.push(l));
  }
  kill(sig = 'SIGTERM') {
    if (this.proc.exitCode === null && this.proc.signalCode === null) this.proc.kill(sig);
  }
}

// The service on the port it was given (0: any free port); resolves once it accepts. With
// METRICS_PORT in env, metricsPort is the operations port (its line follows the serving line).
export async function startService(bin, env = {}) {
  const c = new child(bin, [], { PORT: '0', ...env });
  const last = env.METRICS_PORT === undefined ? /zedored: serving on port (\d+)/ : /zedored: metrics on port (\d+)/;
  const lines = [];
  const m = await new Promise((resolve, reject) => {
    const rl = readline.createInterface({ input: c.proc.stderr });
    const timer = setTimeout(() => {
      rl.close();
      reject(new Error(`zedored: no line matching ${last} within 20000 ms`));
    }, 20000);
    rl.on('line', (line) => {
      lines.push(line);
      const hit = line.match(last);
      if (hit) {
        clearTimeout(timer);
        rl.close();
        resolve(hit);
      }
    });
  });
  c.port = Number(lines.map((l) => l.match(/zedored: serving on port (\d+)/)).find(Boolean)[1]);
  if (env.METRICS_PORT !== undefined) c.metricsPort = Number(m[1]);
  return c;
}

export async function startMock(bin) {
  const c = new child(bin, [], {});
  const m = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('mock-llm did not start')), 20000);
    const rl = readline.createInterface({ input: c.proc.stdout });
    rl.on('line', (line) => {
      const hit = line.match(/mock-llm listening on port (\d+)/);
      if (hit) {
        clearTimeout(timer);
        resolve(hit);
      }
    });
  });
  c.port = Number(m[1]);
  c.baseURL = `http://127.0.0.1:${c.port}/v1`;
  c.script = async (answers) => {
    const r = await request(c.port, 'POST', '/_mock/script', JSON.stringify({ record: false, answers }));
    if (r.status !== 200) throw new Error(`mock script rejected: ${r.body}`);
  };
  return c;
}

// Splits raw reply bytes into status, headers (lower-case names, first value) and body.
function parseReply(buf, headOnly) {
  const end = buf.indexOf('\r\n\r\n');
  if (end < 0) return null;
  const lines = buf.subarray(0, end).toString('latin1').split('\r\n');
  const status = Number(lines[0].split(' ')[1]);
  const headers = {};
  for (const l of lines.slice(1)) {
    const i = l.indexOf(':');
    const name = l.slice(0, i).trim().toLowerCase();
    if (!(name in headers)) headers[name] = l.slice(i + 1).trim();
  }
  const rest = buf.subarray(end + 4);
  if (status === 100) return { interim: true, consumed: end + 4 };
  const len = headOnly ? 0 : Number(headers['content-length'] ?? 0);
  if (rest.length < len) return null;
  return { status, headers, body: rest.subarray(0, len).toString('utf8'), bytes: rest.subarray(0, len) };
}

// One request on a fresh connection, raw bytes out and in. raw: send these bytes instead.
export function request(port, method, path, body = '', headers = {}, { raw, limitMs = 120000 } = {}) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(port, '127.0.0.1');
    let buf = Buffer.alloc(0);
    let done = false;
    const timer = setTimeout(() => finish(new Error(`${method} ${path}: no reply within ${limitMs} ms`)), limitMs);
    const finish = (err, r) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      sock.destroy();
      err ? reject(err) : resolve(r);
    };
    sock.on('connect', () => {
      if (raw !== undefined) {
        sock.write(raw);
        return;
      }
      const b = Buffer.from(body);
      let head = `${method} ${path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: ${b.length}\r\n`;
      for (const [k, v] of Object.entries(headers)) head += `${k}: ${v}\r\n`;
      sock.write(head + '\r\n');
      sock.write(b);
    });
    sock.on('data', (d) => {
      buf = Buffer.concat([buf, d]);
      for (;;) {
        const r = parseReply(buf, method === 'HEAD');
        if (!r) return;
        if (!r.interim) return finish(null, r);
        buf = buf.subarray(r.consumed);
      }
    });
    // The service may close after answering a request it did not read in full.
    sock.on('error', () => finish(null, parseReply(buf, method === 'HEAD') ?? { status: 0, headers: {}, body: '' }));
    sock.on('end', () => finish(null, parseReply(buf, method === 'HEAD') ?? { status: 0, headers: {}, body: '' }));
  });
}
