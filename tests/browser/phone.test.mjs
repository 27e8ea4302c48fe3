// The page on a 360 px wide phone: every screen fits the width, nothing that matters is cut, and
// the chat log keeps most of the height while bars fold away.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startFakeNode } from './fake-node.mjs';
import { launch, openContext } from './browser.mjs';

let chromium;
before(async () => { chromium = await launch(); });
after(async () => { await chromium?.close(); });

const PHONE = { width: 360, height: 740 };

// A node with every bar up: not linked, a role being loaded, a half-found engine, a packaged
// address, long names, and an answer with wide code, a wide table and an unbroken word.
function crowded(node) {
  const s = node.state.status;
  s.system.coordinator_rtt_ms = null;
  s.live.loading_phase = 'fetching';
  s.live.last_event = 'cannot reach the coordinator at ws://192.168.100.200:18081/internal/node: no answer within 10 seconds';
  s.engine = { found: true, can_stage: false, bin_dir: '/opt/llama/bin', why: 'rpc-server is missing from /opt/llama/bin, so this machine can serve whole models but cannot be a stage' };
  s.packaged_coordinator = 'wss://kavor.example.net/internal/node';
  node.state.models.models.data.unshift({ id: 'mistral-community/Mixtral-8x22B-Instruct-v0.1-GGUF-Q4_K_M' });
  node.state.map.nodes[1].node_id = 'n-21c0-ffee';
  node.chat = async (res, write) => {
    res.writeHead(200, { 'content-type': 'text/event-stream' });
    const answer = 'Here:\n\n```sh\ncurl -s https://example.org/a/rather/long/path/that/does/not/fit/on/a/phone --header "x: y"\n```\n\n'
      + '| Model | Alone | As head | As stage | Notes |\n|---|---|---|---|---|\n| qwen2.5-coder-32b-instruct | 21.4 GB | 8.3 GB | 2.1 GB | needs a group |\n\n'
      + 'Averyveryveryveryveryveryverylongwordwithoutanyspacesinit and https://example.org/' + 'x'.repeat(80);
    await write('data: ' + JSON.stringify({ choices: [{ delta: { content: answer } }] }) + '\n\n');
    await write('data: [DONE]\n\n');
    res.end();
  };
}

async function withPhone(body, options = PHONE) {
  const node = await startFakeNode();
  crowded(node);
  const browser = await openContext(chromium, options);
  try {
    const page = await browser.context.newPage();
    await page.goto(node.url);
    await page.waitForFunction(() => document.getElementById('mAccel').textContent !== '—');
    await body({ page, node, browser });
    assert.deepEqual(browser.errors, [], 'the page threw');
  } finally {
    await browser.close();
    await node.close();
  }
}

// What does not fit: the page scrolling sideways, and any shown element of `selectors` that sticks
// out of the window, is wider than its own box, or is cut by an ancestor that clips. Scrolling
// boxes (a code block, a wide table's wrapper) are allowed to hold more than they show.
function misfits(page, selectors) {
  return page.evaluate((selectors) => {
    const found = [];
    const page = document.scrollingElement;
    if (page.scrollWidth > innerWidth) found.push('the page scrolls sideways: ' + page.scrollWidth + ' > ' + innerWidth);
    const name = (n) => n.tagName.toLowerCase() + (n.id ? '#' + n.id : '') + (n.className && typeof n.className === 'string' ? '.' + n.className.trim().split(/\s+/).join('.') : '');
    for (const selector of selectors) {
      for (const n of document.querySelectorAll(selector)) {
        if (!n.getClientRects().length || getComputedStyle(n).visibility === 'hidden') continue;
        const r = n.getBoundingClientRect();
        const what = selector + ' "' + n.textContent.trim().slice(0, 30) + '"';
        if (r.left < -0.5 || r.right > innerWidth + 0.5) found.push(what + ' sticks out of the window');
        if (n.clientWidth && n.scrollWidth > n.clientWidth + 1 && n.tagName !== 'SELECT') found.push(what + ' is wider than its box');
        for (let a = n.parentElement; a && a !== document.body; a = a.parentElement) {
          const style = getComputedStyle(a);
          if (style.overflowX === 'visible') continue;
          if (style.overflowX === 'auto' || style.overflowX === 'scroll') break;
          const box = a.getBoundingClientRect();
          if (r.left < box.left - 0.5 || r.right > box.right + 0.5) found.push(what + ' is cut by ' + name(a));
          break;
        }
      }
    }
    return found;
  }, selectors);
}

// Lines an element's text takes.
function lines(page, selector) {
  return page.$eval(selector, (n) => {
    const range = document.createRange();
    range.selectNodeContents(n);
    return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
  });
}

async function unfoldAll(page) {
  for (const id of ['netbar', 'rolebar', 'engineBanner']) {
    if (await page.isVisible(`#${id} .fold[aria-expanded=false]`)) await page.click(`#${id} .fold`);
  }
}

const BAR_PARTS = ['.fold', '#netbar .grow > div', '#netbar button', '#rolebar .grow > div:not(.progress)', '#pauseBtn', '#engineWhat'];

for (const size of [PHONE, { width: 390, height: 844 }]) {
  test(`every screen fits ${size.width} px: nothing scrolls sideways or is cut, tables reflow, tabs wrap`, async () => {
    await withPhone(async ({ page }) => {
      await page.waitForSelector('#cardServe:not([hidden])');
      await unfoldAll(page);
      const setup = ['h1', '#cardMachine dd', '.slider .head span', '.slider .why', '#schedule', '#tiers li > *',
        '#serveRows td', '#setupState', '#continueBtn', ...BAR_PARTS];
      assert.deepEqual(await misfits(page, setup), []);
      // A model name reads as words, not a column of letters.
      assert.equal(await lines(page, '#serveRows tr:first-child td:first-child'), 1);

      await page.click('#continueBtn');
      await page.waitForSelector('#startBtn:not([disabled])');
      assert.deepEqual(await misfits(page, ['h1', '#goals button', '#modelList button > span', '#backBtn', '#startBtn', ...BAR_PARTS]), []);

      await page.click('#startBtn');
      await page.fill('#box', 'Show me something wide.');
      await page.press('#box', 'Enter');
      await page.waitForSelector('#sendBtn:not([disabled])');
      await unfoldAll(page);
      const chat = ['#newBtn', '#sideToggle', '#pill', '#modelMenu', '#networkBtn', '#servedBy', '#box', '#sendBtn',
        '.turn .who', '.turn .text p', '.turn .code .codehead > *', '.turn .meter', ...BAR_PARTS];
      assert.deepEqual(await misfits(page, chat), []);
      await page.click('#sideToggle');
      assert.deepEqual(await misfits(page, ['#threadList button', '#settingsBtn', '#quitBtn']), []);

      await page.click('#settingsBtn');
      await page.waitForSelector('#settings[open]');
      const tabs = await page.$$eval('[role=tab]', (ts) => ts.map((t) => t.textContent));
      assert.deepEqual(tabs, ['Live', 'Network', 'Setup', 'API', 'How it works']);
      const sheet = ['#doneBtn', '[role=tab]', '.sheet-body h2', '.gauge .v', '#r-node', '#nodeRows td', '#setAddr', '#setJoin',
        '#searchSave', '#apiBase', '#copyBtn', '#snippetKinds button', '.howto p', '#cardMachine dd', '.loc-fields input',
        '#locSave', '#schedule', '#tiers li > *'];
      for (const tab of ['live', 'network', 'setup', 'api', 'how']) {
        await page.click(`[data-tab=${tab}]`);
        assert.deepEqual(await misfits(page, sheet), [], tab);
      }
      await page.click('[data-tab=network]');
      for (const row of [1, 2, 3]) {
        assert.equal(await lines(page, `#nodeRows tr:nth-child(${row}) td:nth-child(2)`), 1, 'a node id stays whole on row ' + row);
      }
    }, size);
  });
}

test('on a phone the chat log gets most of the height; the bars fold and stay as set for the session', async () => {
  await withPhone(async ({ page, browser, node }) => {
    await page.evaluate(() => localStorage.setItem('kavor:fake-node:setup_done', 'true'));
    await page.reload();
    await page.waitForSelector('#rolebar:not([hidden])');
    await page.waitForSelector('#engineBanner:not([hidden])');
    assert.equal(await page.isVisible('#netbar'), true);
    const share = await page.$eval('#log', (log) => log.clientHeight / innerHeight);
    assert.ok(share > 0.5, 'the log has ' + (share * 100).toFixed(0) + '% of the height');
    for (const id of ['netbar', 'rolebar', 'engineBanner']) {
      const height = await page.$eval('#' + id, (n) => n.getBoundingClientRect().height);
      assert.ok(height < 48, `${id} folded is ${height}px high`);
    }
    assert.equal(await page.isVisible('#pauseBtn'), false);
    assert.equal(await page.isVisible('#roleProgress'), true, 'a folded role bar still shows that something loads');

    await page.click('#roleHead');
    assert.equal(await page.isVisible('#pauseBtn'), true, 'the folded line opens its bar too');
    assert.equal(await page.getAttribute('#rolebar .fold', 'aria-expanded'), 'true');
    await page.reload();
    await page.waitForSelector('#rolebar:not([hidden])');
    assert.equal(await page.isVisible('#pauseBtn'), true, 'unfolded stays unfolded through a reload');
    assert.equal(await page.isVisible('#engineWhat'), true);
    assert.equal(await page.$eval('#engineBanner', (n) => n.classList.contains('folded')), true);

    // Another session starts folded again.
    const other = await openContext(chromium, PHONE);
    try {
      const fresh = await other.context.newPage();
      await fresh.goto(node.url);
      await fresh.waitForSelector('#rolebar:not([hidden])');
      assert.equal(await fresh.isVisible('#pauseBtn'), false);
    } finally {
      await other.close();
    }

    // A node refused for its token opens the bar with the invite row, whatever was folded.
    Object.assign(node.state.status.live, { connected: false, last_event: 'the coordinator refused this node: missing join token' });
    await page.waitForSelector('#inviteCode', { state: 'visible', timeout: 6000 });
    assert.deepEqual(await misfits(page, ['#inviteCode', '#inviteJoin', '#netbar .actions button']), []);
  });
});

test('on a wide window nothing folds', async () => {
  await withPhone(async ({ page }) => {
    await page.evaluate(() => localStorage.setItem('kavor:fake-node:setup_done', 'true'));
    await page.reload();
    await page.waitForSelector('#rolebar:not([hidden])');
    assert.equal(await page.locator('.fold:visible, #sideToggle:visible').count(), 0);
    assert.equal(await page.isVisible('#pauseBtn'), true);
    assert.equal(await page.isVisible('#settingsBtn'), true);
    assert.equal(await page.isVisible('#threadList'), true);
    assert.deepEqual(await misfits(page, ['#netbar button', '#engineWhat', '#modelMenu']), []);
  }, { width: 1280, height: 800 });
});
