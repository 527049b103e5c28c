// The collector's page in the system chromium (headless, playwright-core):
// one table of cases against one velmora-collector --ui, each on a fresh page
// after POST /reset.  The first case writes the README's screenshot.
//
// usage: node page_test.mjs --collector PATH --send PATH --screenshot OUT.png
// Exit status: 0 when every case passed, 1 when one failed, 77 (skipped)
// when chromium or playwright-core is not installed.
import {
  SKIP, findBrowser, launch, parseArgs, send, runSender, startCollector, startProxy, until,
} from './harness.mjs';

const args = parseArgs(process.argv.slice(2), ['collector', 'send', 'screenshot']);
const found = findBrowser();
if (found.missing) {
  console.log(`SKIPPED: ${found.missing}`);
  process.exit(SKIP);
}

const demo = {
  tp: 1, forward_ip: '203.0.113.7',
  properties: { appKey: 'demo-app-key', firstPartyCookie: '5f0c2a9e-visitor', eventType: 'click',
                currentUrl: '/home', color: 'red', m_size: '2' },
};
const event = (eventType, extra = {}, tp = 1) => ({
  tp, properties: { appKey: 'k', firstPartyCookie: 'c', eventType, ...extra },
});

function check(ok, what) {
  if (!ok) throw new Error(what);
}
function equal(got, want, what) {
  const g = JSON.stringify(got), w = JSON.stringify(want);
  if (g !== w) throw new Error(`${what}: got ${g}, want ${w}`);
}

// What the page shows, read from its DOM.
const rowsOf = (page) => page.$$eval('#rows .ev', (rs) => rs.map((r) => ({
  seq: Number(r.dataset.seq),
  cells: [...r.children].map((c) => c.textContent),
  problem: r.classList.contains('problem'),
})));
const count = (page, id) => page.$eval('#' + id, (e) => Number(e.textContent));
const rowCount = (page) => page.$$eval('#rows .ev', (rs) => rs.length);
const waitRows = (page, n, ms = 10000) =>
  page.waitForFunction((k) => document.querySelectorAll('#rows .ev').length === k, n, { timeout: ms });
// A few animation frames, so that anything scheduled has been drawn.
const frames = (page) => page.evaluate(() => new Promise((r) => {
  let n = 0;
  const step = () => (++n < 5 ? requestAnimationFrame(step) : r());
  requestAnimationFrame(step);
}));
const detailRows = (page, table) => page.$$eval(`#rows .detail ${table} tr`, (trs) =>
  trs.slice(1).map((tr) => [...tr.cells].map((td) => td.textContent)));

const cases = [
  ['the README\'s screenshot: the demo event, expanded', async ({ page, c }) => {
    await send(args.send, c.port, [
      event('view', { currentUrl: '/pricing', a_plan: 'team' }, 7),
      event('purchase', { currentUrl: '/checkout&g=2', m_amount: '49' }, 3),
      demo,
    ]);
    await waitRows(page, 3);
    await page.click('#rows .ev');
    await frames(page);
    const bottom = await page.$eval('.events', (t) => t.getBoundingClientRect().bottom);
    await page.screenshot({ path: args.screenshot, clip: { x: 0, y: 0, width: 1280, height: Math.min(860, Math.ceil(bottom) + 24) } });
  }],
  ['a decoded field appears, and expands under its name and wire code', async ({ page, c }) => {
    await send(args.send, c.port, [demo]);
    await waitRows(page, 1);
    const [row] = await rowsOf(page);
    equal(row.cells, ['1', '203.0.113.7', 'click', 'demo-app-key', '/home', '✓'], 'the row');
    check(!row.problem, 'a clean event is not highlighted');
    await page.click('#rows .ev');
    equal(await detailRows(page, 'table.kv.standard'),
          [['appKey', 'a', 'demo-app-key'], ['firstPartyCookie', 'b', '5f0c2a9e-visitor'], ['eventType', 'e', 'click'],
           ['currentUrl', 'f', '/home']], 'standard fields with a value');
    const empty = await page.$$eval('#rows .detail .empty-field', (fs) => fs.map((f) => [f.firstChild.textContent, f.lastChild.textContent]));
    equal([empty.length, empty[0], empty[80]], [81, ['sessionId', 'c'], ['recording', 'cm']], 'the empty ones');
    equal(await detailRows(page, 'table.kv.custom'), [['a_color', 'red'], ['m_size', '2']], 'custom properties');
    await page.click('#rows button.copy');
    const copied = await until('the copy', () => page.evaluate(() => navigator.clipboard.readText()), 5000);
    equal(JSON.parse(copied), (await c.ring())[0], 'the JSON copied');
  }],

  ['a markup value stays inert text', async ({ page, c }) => {
    const markup = {
      eventType: '<img src=x onerror="window.__pwned=1">',
      currentUrl: '"><svg onload="window.__pwned=2"></svg>',
      a_html: '<script>window.__pwned=3</script><iframe src="javascript:window.__pwned=4"></iframe>',
    };
    await send(args.send, c.port, [{ tp: 2, properties: { appKey: '<i>k</i>', firstPartyCookie: 'c', ...markup } }]);
    await waitRows(page, 1);
    await page.click('#rows .ev');
    await frames(page);
    const [row] = await rowsOf(page);
    equal(row.cells.slice(2, 5), [markup.eventType, '<i>k</i>', markup.currentUrl], 'cells show the text');
    const custom = await detailRows(page, 'table.kv.custom');
    equal(custom, [['a_html', markup.a_html]], 'the custom value shows as text');
    const chips = await page.$$eval('#types .chip', (cs) => cs.map((ch) => ch.textContent));
    equal(chips, [markup.eventType + '1'], 'the type chip shows the text');
    const injected = await page.evaluate(() => ({
      elements: document.querySelectorAll('img, svg, iframe, i').length,
      scripts: document.scripts.length,
      pwned: window.__pwned,
    }));
    equal(injected, { elements: 0, scripts: 1 }, 'nothing from the events became markup');
  }],

  ['a problem row is highlighted, with its problems listed', async ({ page, c }) => {
    await send(args.send, c.port, [event('click'), event('click', { currentUrl: '/x&g=evil' }, 2)]);
    await waitRows(page, 2);
    const [bad, clean] = await rowsOf(page);
    check(bad.problem && !clean.problem, 'only the row with a problem is marked');
    equal(bad.cells[5], '1', 'its badge counts the problem');
    const colors = await page.$$eval('#rows .ev', (trs) => trs.map((tr) => getComputedStyle(tr).backgroundColor));
    check(colors[0] !== colors[1], `the highlight shows: ${colors}`);
    await page.click('#rows .ev.problem');
    const problems = await page.$$eval('#rows .detail ul.problems li', (lis) => lis.map((li) => li.textContent));
    check(problems.length === 1 && problems[0].includes('sent 2 times'), `problems listed: ${problems}`);
  }],

  ['pause counts new events without showing them, until resumed', async ({ page, c }) => {
    await send(args.send, c.port, [event('click'), event('click')]);
    await waitRows(page, 2);
    await page.click('#pause');
    await send(args.send, c.port, [event('view'), event('view'), event('view')]);
    await until('the count of 5', async () => (await count(page, 'received')) === 5, 10000);
    await frames(page);
    equal(await rowCount(page), 2, 'rows while paused');
    equal(await page.textContent('#notice'), 'Paused: 3 new events not shown. Resume to see them.', 'the notice');
    await page.click('#pause');
    await waitRows(page, 5);
    equal(await page.textContent('#notice'), '', 'the notice after resuming');
  }],

  ['filters by event type, by text, and hides a type', async ({ page, c }) => {
    await send(args.send, c.port, [event('click'), event('view'), event('click', { currentUrl: '/cart' }),
                                   event('purchase'), event('view'), event('click')]);
    await waitRows(page, 6);
    const chips = await page.$$eval('#types .chip', (cs) => cs.map((ch) => ch.textContent));
    equal(chips, ['click3', 'view2', 'purchase1'], 'counts per type');
    const types = async () => (await rowsOf(page)).map((r) => r.cells[2]);
    await page.selectOption('#type', 'view');
    await waitRows(page, 2);
    equal(await types(), ['view', 'view'], 'one type');
    await page.selectOption('#type', '');
    await page.fill('#text', '/CART');
    await waitRows(page, 1);
    equal((await rowsOf(page))[0].cells[4], '/cart', 'by text, in any case');
    await page.fill('#text', '');
    await page.click('#types .chip:has-text("click") input');
    await waitRows(page, 3);
    await send(args.send, c.port, [event('click')]);
    await until('the new click counted', async () => (await count(page, 'received')) === 7);
    await frames(page);
    equal(await types(), ['view', 'purchase', 'view'], 'click hidden, new ones too');
  }],

  ['reconnecting replays what was missed without a gap or a duplicate', async ({ browser, c }) => {
    const proxy = await startProxy(c.uiPort);
    const page = await browser.newPage();
    try {
      await page.goto(`http://127.0.0.1:${proxy.port}/`);
      await page.waitForSelector('#status.live');
      const total = 400;
      const sending = runSender(args.send, [c.port, '--rate', 200, '--seconds', total / 200, '--threads', 1]);
      const streams = () => proxy.heads.filter((h) => h.startsWith('GET /events'));
      const atCuts = [];
      for (let cut = 1; cut <= 2; cut++) {
        // Each cut 300 ms into a stream: the page reconnects a second later.
        await until(`stream ${cut}`, () => streams().length === cut, 5000);
        await new Promise((r) => setTimeout(r, 300));
        atCuts.push(await count(page, 'received'));
        proxy.cut();
      }
      await sending;
      await until(`all ${total} events on the page`, async () => (await count(page, 'received')) === total, 15000);
      // On a loaded machine the second stream may have brought every event
      // before the second cut: the page still reconnects, a retry later.
      await until('the reconnection after the second cut', () => streams().length === 3, 5000);
      await frames(page);
      check(atCuts[0] > 0 && atCuts[1] < total && atCuts[1] > atCuts[0],
            `the cuts came while events flowed (${atCuts})`);
      const rows = (await rowsOf(page)).reverse();
      equal(rows.map((r) => Number(r.cells[0])), Array.from({ length: total }, (_, i) => i + 1),
            'every event once, in order');
      check(rows.every((r, i) => r.seq === rows[0].seq + i), 'their ids follow on');
      equal(await count(page, 'missed'), 0, 'nothing missed');
      check(streams().length === 3 && streams().slice(1).every((h) => /\r\nLast-Event-ID: \d+\r\n/i.test(h)),
            `reconnections carry Last-Event-ID: ${JSON.stringify(streams())}`);
    } finally {
      await page.close();
      await proxy.close();
    }
  }],

];

const c = await startCollector(args.collector);
let browser;
let failed = 0;
try {
  browser = await launch(found);
  const origin = c.url.replace(/\/$/, '');
  for (const [name, run] of cases) {
    const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin });
    const page = await context.newPage();
    try {
      await c.reset();
      await page.goto(c.url);
      await page.waitForSelector('#status.live');
      await run({ browser: context, page, c });
      console.log(`ok      ${name}`);
    } catch (e) {
      failed++;
      console.log(`FAILED  ${name}: ${e.message.split('\n')[0]}`);
    } finally {
      await context.close();
    }
  }
} finally {
  if (browser) await browser.close();
  await c.close();
}
if (failed) console.log(`velmora-collector said:\n${c.stderr()}`);
console.log(`page: ${cases.length - failed} passed, ${failed} failed`);
console.log(`screenshot: ${args.screenshot}`);
process.exit(failed ? 1 : 0);
