// What the page's browser tests and its benchmark share: velmora-collector
// --ui on ephemeral loopback ports, the system chromium through
// playwright-core, collector_send, and a loopback proxy that can cut the
// page's connections.  Everything started here is stopped by its close().
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

// Exit status that CTest reads as skipped (SKIP_RETURN_CODE).
export const SKIP = 77;

export function parseArgs(argv, names) {
  const out = {};
  for (let i = 0; i < argv.length; i += 2) {
    const name = argv[i].replace(/^--/, '');
    if (!names.includes(name) || i + 1 >= argv.length) throw new Error(`unknown or incomplete argument ${argv[i]}`);
    out[name] = argv[i + 1];
  }
  for (const n of names) if (!(n in out)) throw new Error(`--${n} is wanted`);
  return out;
}

// playwright-core and the chromium to drive, or the reason there are none.
export function findBrowser() {
  const executable = process.env.VELMORA_CHROMIUM || '/usr/bin/chromium';
  if (!fs.existsSync(executable))
    return { missing: `chromium is not installed at ${executable} (bash tools/setup.sh browser installs it)` };
  let playwright;
  try {
    playwright = createRequire(path.join(here, 'package.json'))('playwright-core');
  } catch (_) {
    return { missing: `playwright-core is not installed in ${here}/node_modules (bash tools/setup.sh browser installs it)` };
  }
  return { playwright, executable };
}

export async function launch({ playwright, executable }) {
  // Playwright adds --headless, --no-sandbox and a fresh --user-data-dir itself.
  return playwright.chromium.launch({
    executablePath: executable,
    headless: true,
    timeout: 60000,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
  });
}

// Resolves with the result of `poll()` once it is truthy; rejects after `ms`.
export async function until(what, poll, ms = 10000, every = 20) {
  const deadline = Date.now() + ms;
  for (;;) {
    const v = await poll();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out after ${ms} ms waiting for ${what}`);
    await new Promise((r) => setTimeout(r, every));
  }
}

// velmora-collector --ui on free loopback ports; stdout is drained, stderr kept.
export async function startCollector(program, extra = []) {
  const child = spawn(program, ['--listen', '127.0.0.1:0', '--ui-listen', '127.0.0.1:0', ...extra],
                      { stdio: ['ignore', 'pipe', 'pipe'] });
  let err = '';
  child.stdout.on('data', () => {});
  child.stderr.on('data', (d) => { err += d; });
  const exited = new Promise((r) => child.on('exit', (code, signal) => r(code ?? signal)));
  const ports = await until('the collector to listen', () => {
    const a = /listening on 127\.0\.0\.1:(\d+)/.exec(err), b = /the page is on http:\/\/127\.0\.0\.1:(\d+)\//.exec(err);
    return a && b && { port: Number(a[1]), uiPort: Number(b[1]) };
  }, 10000).catch((e) => { child.kill('SIGKILL'); throw new Error(`${e.message}; it said: ${err}`); });
  return {
    ...ports,
    pid: child.pid,
    stderr: () => err,
    url: `http://127.0.0.1:${ports.uiPort}/`,
    async reset() {
      const r = await fetch(`http://127.0.0.1:${ports.uiPort}/reset`, { method: 'POST' });
      if (!r.ok) throw new Error(`POST /reset: ${r.status}`);
    },
    async ring() {
      return (await fetch(`http://127.0.0.1:${ports.uiPort}/events.json`)).json();
    },
    async close() {
      child.kill('SIGTERM');
      const t = setTimeout(() => child.kill('SIGKILL'), 5000);
      await exited;
      clearTimeout(t);
    },
  };
}

// Runs collector_send with its arguments; `input` lines go to its stdin.
export function runSender(program, args, input = '') {
  return new Promise((resolve, reject) => {
    const child = spawn(program, args.map(String), { stdio: ['pipe', 'pipe', 'pipe'] });
    let out = '', err = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { err += d; });
    const t = setTimeout(() => child.kill('SIGKILL'), 120000);
    child.on('exit', (code) => {
      clearTimeout(t);
      if (code === 0) resolve(out);
      else reject(new Error(`collector_send exited with ${code}: ${err}${out}`));
    });
    child.stdin.end(input);
  });
}

// Posts events, each {tp, forward_ip, properties}, in order.
export async function send(program, port, events) {
  const out = await runSender(program, [port], events.map((e) => JSON.stringify(e) + '\n').join(''));
  const lines = out.trim().split('\n');
  if (lines.length !== events.length || lines.some((l) => !l.startsWith('ok ')))
    throw new Error(`not every event was delivered: ${out}`);
}

// A loopback proxy to the page: it rewrites each request's Host to the
// page's own (which the page refuses otherwise), records the request heads,
// and cut() drops every connection it carries.
export async function startProxy(targetPort) {
  const open = new Set();
  const heads = [];
  const server = net.createServer((client) => {
    let head = Buffer.alloc(0);
    const upstream = net.connect(targetPort, '127.0.0.1');
    open.add(client);
    open.add(upstream);
    const forget = () => { open.delete(client); open.delete(upstream); client.destroy(); upstream.destroy(); };
    client.on('error', forget).on('close', forget);
    upstream.on('error', forget).on('close', forget);
    const onHead = (d) => {
      head = Buffer.concat([head, d]);
      const end = head.indexOf('\r\n\r\n');
      if (end < 0) return;
      client.off('data', onHead);
      const text = head.subarray(0, end).toString('latin1').replace(/\r\nHost: [^\r]*/i, `\r\nHost: 127.0.0.1:${targetPort}`);
      heads.push(text);
      upstream.write(Buffer.concat([Buffer.from(text, 'latin1'), head.subarray(end)]));
      client.pipe(upstream);
      upstream.pipe(client);
    };
    client.on('data', onHead);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    port: server.address().port,
    heads,
    cut() { for (const s of [...open]) s.destroy(); },
    async close() {
      this.cut();
      await new Promise((r) => server.close(r));
    },
  };
}
