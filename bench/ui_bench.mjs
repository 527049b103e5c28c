// The goals of velmora-collector's page, measured in the system chromium
// (headless, playwright-core), with events posted through the library's own
// post path by collector_send.  bench/ui_bench.sh builds and starts it.
//
//   1. time from receipt to the row on screen at 1,000 events/s;
//   2. 20,000 events/s for 5 s: the page's count and its rows;
//   3. the library's post latency with viewers that never read, against none;
//   4. GET / with 64 event streams open that never read;
//   5. the collector's memory while 63 readers of /events.json never read.
// 4 and 5 need no browser: without one (or with --without-browser) only
// they run.
//
// usage: node ui_bench.mjs --collector PATH --send PATH [--seconds S] [--without-browser]
import fs from 'node:fs';
import net from 'node:net';

import {
  findBrowser, launch, parseArgs, runSender, startCollector, until,
} from '../tests/collector/browser/harness.mjs';

const argv = process.argv.slice(2);
const seconds = argv.includes('--seconds') ? Number(argv.splice(argv.indexOf('--seconds'), 2)[1]) : 10;
const withoutBrowser = argv.includes('--without-browser');
if (withoutBrowser) argv.splice(argv.indexOf('--without-browser'), 1);
const args = parseArgs(argv, ['collector', 'send']);
const found = withoutBrowser ? { missing: 'not used (--without-browser)' } : findBrowser();
if (found.missing) console.log(`ui_bench: the browser: ${found.missing}; figures 1-3 are not measured`);

const quantile = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ms = (us) => (us / 1000).toFixed(1);
const results = [];

async function openPage(browser, c) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 860 } });
  await page.goto(c.url);
  await page.waitForSelector('#status.live');
  return page;
}

// 1. Each row's time on screen, from a MutationObserver on the table (it
// runs in the frame that paints the row), less the time its post began,
// which collector_send writes into currentUrl: an upper bound on the time
// from the collector's receipt.
async function latency(browser, c) {
  await c.reset();
  const page = await openPage(browser, c);
  await page.evaluate(() => {
    window.__latency = [];
    new MutationObserver((changes) => {
      const now = (performance.timeOrigin + performance.now()) * 1000;
      for (const change of changes)
        for (const n of change.addedNodes) {
          const m = n.classList && n.classList.contains('ev') && /^\/load\/\d+\/(\d+)$/.exec(n.children[4].textContent);
          if (m) window.__latency.push(now - Number(m[1]));
        }
    }).observe(document.getElementById('rows'), { childList: true });
  });
  const sent = JSON.parse(await runSender(args.send, [c.port, '--rate', 1000, '--seconds', seconds, '--threads', 4]));
  await until('every row', async () => (await page.$eval('#received', (e) => Number(e.textContent))) === sent.sent, 10000);
  const samples = (await page.evaluate(() => window.__latency)).sort((a, b) => a - b);
  await page.close();
  results.push({
    figure: 'time from the collector\'s receipt to the row on screen, 1,000 events/s',
    goal: 'p50 ≤ 50 ms, p99 ≤ 250 ms',
    measured: `p50 ${ms(quantile(samples, 0.5))} ms, p99 ${ms(quantile(samples, 0.99))} ms, ` +
              `max ${ms(samples[samples.length - 1])} ms (${samples.length} rows, ${sent.failed} posts failed)`,
    met: quantile(samples, 0.5) <= 50000 && quantile(samples, 0.99) <= 250000 && samples.length === sent.sent,
  });
}

// 2. The page's own count, and its rows, once the sending is over.  The
// same run with no page open first: the rate the collector itself takes
// events at on this machine (one connection each, one thread).
async function flood(browser, c) {
  const load = ['--rate', 20000, '--seconds', 5, '--threads', 16];
  await c.reset();
  const alone = JSON.parse(await runSender(args.send, [c.port, ...load]));
  await c.reset();
  const page = await openPage(browser, c);
  const sent = JSON.parse(await runSender(args.send, [c.port, ...load]));
  const delivered = sent.sent - sent.failed;
  let shown;
  try {
    await until('the page to count every event', async () =>
      (await page.$eval('#received', (e) => Number(e.textContent))) === delivered, 30000);
  } finally {
    shown = await page.evaluate(() => ({
      received: Number(document.getElementById('received').textContent),
      rows: document.querySelectorAll('#rows .ev').length,
    }));
    await page.close();
  }
  results.push({
    figure: '20,000 events/s for 5 s',
    goal: 'the page\'s count equals what was sent; ≤ 500 rows in the page',
    measured: `${sent.sent} sent in ${sent.seconds.toFixed(2)} s (${Math.round(sent.sent / sent.seconds)}/s, ` +
              `${sent.failed} failed), the page counted ${shown.received}, ${shown.rows} rows; ` +
              `with no page open the collector took them at ${Math.round(alone.sent / alone.seconds)}/s`,
    met: sent.failed === 0 && shown.received === sent.sent && shown.rows <= 500,
  });
}

// A viewer that opens the stream and never reads from it again.
function stalledViewer(c) {
  const s = net.connect(c.uiPort, '127.0.0.1', () => {
    s.write(`GET /events HTTP/1.1\r\nHost: 127.0.0.1:${c.uiPort}\r\n\r\n`);
    s.pause();
  });
  s.on('error', () => {});
  return s;
}

// 3. Post latency at 1,000 events/s (2 KB of custom property each, so that
// its buffers fill within the run), with no viewer and with one that never
// reads, in turns; the collector drops that viewer once its backlog is full.
// The ring is cleared before each run, so that the viewer's start is not a
// replay of the previous run (any viewer's, reading or not).
const turns = 7;
async function stalled(c) {
  const run = async (viewer) => {
    const drops = () => (c.stderr().match(/page viewer .* dropped/g) || []).length;
    const before = drops();
    await c.reset();
    const s = viewer && stalledViewer(c);
    try {
      const r = JSON.parse(await runSender(args.send, [c.port, '--rate', 1000, '--seconds', seconds / 2,
                                                       '--threads', 4, '--pad', 2048]));
      return { ...r.post_us, dropped: drops() - before, failed: r.failed };
    } finally {
      if (s) s.destroy();
      await new Promise((r) => setTimeout(r, 200));
    }
  };
  const none = [], one = [];
  for (let turn = 0; turn < turns; turn++) {
    // Which goes first alternates, so that neither always follows the other.
    if (turn % 2 === 0) {
      none.push(await run(false));
      one.push(await run(true));
    } else {
      one.push(await run(true));
      none.push(await run(false));
    }
  }
  // Each turn's runs are neighbours in time: their ratio is taken, then the
  // median of the turns' ratios, which the machine's drift between turns
  // does not move.
  const ratio = (key) => median(one.map((r, i) => r[key] / none[i][key]));
  const both = (key) => [median(none.map((r) => r[key])), median(one.map((r) => r[key]))];
  const [p50, p99, mean] = [both('p50'), both('p99'), both('mean')];
  const pct = (x) => `${x >= 1 ? '+' : ''}${(100 * (x - 1)).toFixed(1)} %`;
  const spread = (rs) => `${Math.min(...rs.map((r) => r.p50))}-${Math.max(...rs.map((r) => r.p50))}`;
  results.push({
    figure: 'a viewer that never reads',
    goal: 'the library\'s post latency through the collector within 10 % of no viewer',
    measured: `post p50 ${p50[0]} → ${p50[1]} µs (${pct(ratio('p50'))}), mean ${mean[0].toFixed(0)} → ` +
              `${mean[1].toFixed(0)} µs (${pct(ratio('mean'))}), p99 ${p99[0]} → ${p99[1]} µs (${pct(ratio('p99'))}); ` +
              `medians of ${turns} turns of two ${seconds / 2} s runs, the change as the median of the turns' ratios ` +
              `(p50 of each run ${spread(none)} µs without, ${spread(one)} µs with); ` +
              `the viewer dropped in ${one.filter((r) => r.dropped === 1).length} of ${turns}, ` +
              `${[...none, ...one].reduce((n, r) => n + r.failed, 0)} posts failed`,
    met: ratio('p50') <= 1.1 && ratio('mean') <= 1.1,
  });
}

// A raw connection to the page that sends `request` and never reads;
// `opened` resolves once the request is written.
function silentClient(c, request) {
  const s = net.connect(c.uiPort, '127.0.0.1');
  s.on('error', () => {});
  s.opened = new Promise((r) => s.on('connect', () => { s.pause(); s.write(request, r); }));
  return s;
}

// The whole reply to `request`, and the milliseconds it took; null after `ms`.
function timedRequest(c, request, ms) {
  return new Promise((resolve) => {
    const start = process.hrtime.bigint();
    const s = net.connect(c.uiPort, '127.0.0.1', () => s.write(request));
    let bytes = '';
    const t = setTimeout(() => { s.destroy(); resolve(null); }, ms);
    s.on('data', (d) => { bytes += d.toString('latin1'); });
    s.on('error', () => {});
    s.on('close', () => {
      clearTimeout(t);
      resolve({ ms: Number(process.hrtime.bigint() - start) / 1e6, reply: bytes });
    });
  });
}

const rssOf = (pid) => {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const kb = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(status)[1]);
  return { rss: kb('VmRSS') * 1024, peak: kb('VmHWM') * 1024 };
};
const mb = (bytes) => `${(bytes / 1048576).toFixed(0)} MB`;

// Fills the ring with `n` events of about `pad` bytes each.
async function fill(c, n, pad) {
  await c.reset();
  const r = JSON.parse(await runSender(args.send, [c.port, '--rate', 1000, '--seconds', n / 1000, '--threads', 8,
                                                   '--pad', pad]));
  if (r.failed !== 0) throw new Error(`${r.failed} posts failed while filling the ring`);
}

// 4. 64 event streams that never read (each sent the ring's 1,000 events of
// 2 KB on connecting), then GET /, which must not wait for their slots.
async function lockout(c) {
  await fill(c, 1000, 2048);
  const host = `Host: 127.0.0.1:${c.uiPort}\r\n`;
  const streams = Array.from({ length: 64 }, () => silentClient(c, `GET /events HTTP/1.1\r\n${host}\r\n`));
  let r;
  try {
    await Promise.all(streams.map((s) => s.opened));
    await new Promise((done) => setTimeout(done, 500));
    r = await timedRequest(c, `GET / HTTP/1.1\r\n${host}\r\n`, 60000);
  } finally {
    for (const s of streams) s.destroy();
  }
  const refused = (c.stderr().match(/page: 429 to /g) || []).length;
  const ok = r !== null && r.reply.startsWith('HTTP/1.1 200 ');
  results.push({
    figure: 'GET / with 64 event streams open that never read',
    goal: 'answered within 2 s',
    measured: ok ? `answered in ${r.ms.toFixed(0)} ms (${refused} of the 64 streams refused so far)`
                 : 'no answer within 60 s',
    met: ok && r.ms <= 2000,
  });
}

// 5. The ring full (1,000 events of 33 KB, about 32 MB), then 63 readers of
// /events.json that never read: the collector's resident memory, sampled
// while they are connected, and its peak.
async function hoarders(c) {
  await fill(c, 1000, 33 * 1024);
  const before = rssOf(c.pid);
  const host = `Host: 127.0.0.1:${c.uiPort}\r\n`;
  const readers = Array.from({ length: 63 }, () => silentClient(c, `GET /events.json HTTP/1.1\r\n${host}\r\n`));
  let most = before.rss;
  try {
    await Promise.all(readers.map((s) => s.opened));
    for (let i = 0; i < 50; i++) {
      most = Math.max(most, rssOf(c.pid).rss);
      await new Promise((done) => setTimeout(done, 20));
    }
  } finally {
    for (const s of readers) s.destroy();
  }
  const after = rssOf(c.pid);
  results.push({
    figure: '63 readers of /events.json that never read, the ring full (32 MB)',
    goal: 'the collector grows by about one rendering of the ring, not one per reader',
    measured: `resident ${mb(before.rss)} before, at most ${mb(most)} while they were connected ` +
              `(peak over the run ${mb(before.peak)} before them, ${mb(after.peak)} after)`,
    met: most - before.rss <= 96 * 1048576,
  });
}

const c = await startCollector(args.collector);
let browser;
try {
  if (!found.missing) {
    browser = await launch(found);
    await latency(browser, c);
    await flood(browser, c);
    await stalled(c);
  }
  await lockout(c);
  await hoarders(c);
} finally {
  if (browser) await browser.close();
  await c.close();
}

console.log('\n| figure | goal | measured | met |\n|---|---|---|---|');
for (const r of results) console.log(`| ${r.figure} | ${r.goal} | ${r.measured} | ${r.met ? 'yes' : 'NO'} |`);
process.exit(results.every((r) => r.met) ? 0 : 1);
