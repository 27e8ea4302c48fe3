// The control page in a real Chromium, against the fake node.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startFakeNode, streamedAnswer } from './fake-node.mjs';
import { launch, openContext, screenshot } from './browser.mjs';

let chromium;
before(async () => { chromium = await launch(); });
after(async () => { await chromium?.close(); });
const openBrowser = (options) => openContext(chromium, options);

// Runs `body` with a fresh browser profile and a fake node; both are closed whatever happens.
async function withPage(options, body) {
  const node = await startFakeNode(options.node);
  const browser = await openBrowser(options.browser);
  try {
    const page = await browser.context.newPage();
    await page.goto(node.url);
    await body({ page, node, browser });
    assert.deepEqual(browser.errors, [], 'the page threw');
  } finally {
    await browser.close();
    await node.close();
  }
}

async function nextPolls(page, node, count = 1) {
  const target = node.statusPolls + count;
  const deadline = Date.now() + 10000;
  while (node.statusPolls < target) {
    if (Date.now() > deadline) throw new Error('no status poll arrived');
    await new Promise((r) => setTimeout(r, 50));
  }
  // The render happens right after the answer lands.
  await page.waitForTimeout(100);
}

const stored = (page, ns, key) => page.evaluate(([ns, key]) => localStorage.getItem('kavor:' + ns + ':' + key), [ns, key]);

// On a phone Settings sits in the side bar's drawer.
async function clickSettings(page) {
  if (!(await page.isVisible('#settingsBtn'))) await page.click('#sideToggle');
  await page.click('#settingsBtn');
}

async function openChat(page) {
  await page.click('#continueBtn');
  await page.waitForSelector('#screen-choose:not([hidden])');
  await page.waitForSelector('#startBtn:not([disabled])');
  await page.click('#startBtn');
  await page.waitForSelector('#screen-chat:not([hidden])');
}

test('first run shows the machine and the offer; a held slider survives polls and its release posts one number', async () => {
  await withPage({}, async ({ page, node }) => {
    await page.waitForSelector('#screen-setup:not([hidden])');
    await page.waitForFunction(() => document.getElementById('mAccel').textContent !== '—');
    assert.equal(await page.textContent('#mAccel'), 'NVIDIA GeForce RTX 4070');
    assert.equal(await page.textContent('#mMemory'), '12.0 GB + 31.3 GB');
    assert.equal(await page.textContent('#mThreads'), '16');
    assert.equal(await page.textContent('#mDisk'), '412.6 GB');
    assert.equal(await page.getAttribute('#sl-ram', 'max'), '32');
    assert.equal(await page.getAttribute('#sl-vram', 'max'), '12');
    assert.equal(await page.textContent('#why-ram'), 'Suggested 15.6 GB of 31.3 GB — half; keeps the machine responsive');
    assert.equal(await page.textContent('#val-ram'), '15.5 GB');
    assert.equal(await page.textContent('#setupState'), '2 of 3 offered');
    assert.equal(await page.isDisabled('#tiers li:nth-child(4) input'), true, 'coding is not met');

    const box = await page.locator('#sl-ram').boundingBox();
    const y = box.y + box.height / 2;
    const thumbX = box.x + box.width * (15.5 / 32);
    await page.mouse.move(thumbX, y);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width * 0.8, y, { steps: 5 });
    const held = await page.inputValue('#sl-ram');
    assert.notEqual(held, '15.5');

    // The node reports other values while the slider is held: the others follow, the held one does not.
    node.state.status.allocation.ram_gb = 4;
    node.state.status.allocation.vram_gb = 6;
    await nextPolls(page, node, 2);
    assert.equal(await page.textContent('#val-vram'), '6.0 GB');
    assert.equal(await page.inputValue('#sl-ram'), held);
    assert.equal(await page.textContent('#val-ram'), Number(held).toFixed(1) + ' GB');
    assert.equal(node.writes.length, 0);

    await page.mouse.up();
    await page.waitForFunction(() => document.getElementById('offerRestart').textContent !== '');
    const posted = node.writes.filter((w) => w.path === '/api/allocation');
    assert.equal(posted.length, 1);
    assert.deepEqual(posted[0].body, { field: 'ram', value: Number(held) });
    assert.match(posted[0].raw, /"value":\d/, 'the value goes as a JSON number');
    assert.equal(posted[0].type, 'application/json');
    assert.equal(await page.textContent('#offerRestart'),
      'Saved. Restart the node to apply — it will not drop work in flight to pick up a slider.');

    // The pause switch reads its state from the node, never from its own label.
    node.state.status.live.health = 'draining';
    await page.click('#pauseBtn');
    await page.waitForFunction(() => document.getElementById('roleHead').textContent === 'Paused.');
    assert.equal(await page.textContent('#pauseBtn'), 'Start contributing');
    assert.equal(await page.isVisible('#roleProgress'), false);
    assert.equal(await page.textContent('#pill'), 'paused', 'a paused node drains, but its owner paused it');
    node.state.status.live.health = 'healthy';
    await page.click('#pauseBtn');
    await page.waitForFunction(() => document.getElementById('pauseBtn').textContent === 'Pause');
    assert.deepEqual(node.writes.filter((w) => w.path === '/api/contributing').map((w) => w.body), [{ on: 'false' }, { on: 'true' }]);
  });
});

test('continue, choose and start lead to a streamed chat whose search note and title survive a reload', async () => {
  await withPage({ node: { ns: 'n1' } }, async ({ page, node }) => {
    await page.click('#continueBtn');
    await page.waitForSelector('#screen-choose:not([hidden])');
    assert.equal(await stored(page, 'n1', 'setup_done'), 'true');

    const verdicts = [
      ['Online research', 'Yes. Reading what you paste in, and looking things up on the web.'],
      ['Write code', 'Nobody is serving this yet. A coding agent on a real repository. It needs a machine offering Coding.'],
      ['Generate images', 'Not possible here. Text models only — there is no image model in the catalogue.'],
    ];
    for (const [goal, verdict] of verdicts) {
      await page.click(`#goals button:text-is("${goal}")`);
      assert.equal(await page.textContent('#verdict'), verdict);
    }
    assert.equal(await stored(page, 'n1', 'goal'), '"image"');
    await page.click('#goals button:text-is("Generate images")');
    assert.equal(await stored(page, 'n1', 'goal'), 'null');

    // A map without capacity means the network could not be asked, which is not "nobody serves it".
    delete node.state.map.classes;
    await page.click('#backBtn');
    await page.click('#continueBtn');
    await page.click('#goals button:text-is("Online research")');
    await page.waitForFunction(() => document.getElementById('verdict').textContent.startsWith('Cannot tell yet.'));

    await page.waitForSelector('#startBtn:not([disabled])');
    await page.click('#modelList button:has-text("llama-3.1-8b-instruct")');
    await page.click('#startBtn');
    await page.waitForSelector('#screen-chat:not([hidden])');
    assert.equal(await stored(page, 'n1', 'model'), '"llama-3.1-8b-instruct"');
    assert.match(await page.textContent('#log'), /^Ask llama-3.1-8b-instruct something\./);

    const question = 'Tell me the answer to life, the universe, et cete';
    assert.equal(question.length, 49);
    const fifty = question + 'r';
    await page.fill('#box', fifty);
    await page.press('#box', 'Enter');
    await page.waitForFunction(() => /tokens out/.test(document.querySelector('.turn.assistant .meter')?.textContent || ''));
    assert.match(await page.textContent('.turn.assistant .meter'), /^4 tokens out · 57 in( · [\d.]+ tok\/s)? · [\d.]+s$/);
    assert.equal(await page.textContent('.turn.assistant .searched'), 'Searched the web for “q” — 3 results');
    assert.equal(await page.textContent('.turn.assistant .text'), 'The answer is forty-two.');
    const title = fifty.slice(0, 42) + '…';
    assert.equal(await page.textContent('#threadList button.open'), title);

    const sent = node.chatBodies[0];
    assert.equal(sent.model, 'llama-3.1-8b-instruct');
    assert.equal(sent.stream, true);
    assert.deepEqual(sent.stream_options, { include_usage: true });
    assert.deepEqual(sent.messages.map((m) => m.role), ['system', 'user']);
    assert.match(sent.messages[0].content, /^Today's date is \d{4}-\d{2}-\d{2}\. You have one tool, web_search/);

    await page.reload();
    await page.waitForSelector('#screen-chat:not([hidden])');
    await page.waitForSelector('.turn.assistant');
    assert.equal(await page.textContent('.turn.assistant .searched'), 'Searched the web for “q” — 3 results');
    assert.equal(await page.textContent('#threadList button.open'), title);

    // The second question: the grounding sits just before it, and the stored search list stays home.
    node.state.status.search = { url: '', enabled: false, backend: 'off' };
    await nextPolls(page, node);
    await page.fill('#box', 'And again?');
    await page.click('#sendBtn');
    await page.waitForFunction(() => document.querySelectorAll('.turn.assistant .meter').length === 1
      && /tokens out/.test(document.querySelectorAll('.turn.assistant')[1]?.textContent || ''));
    const second = node.chatBodies[1];
    assert.deepEqual(second.messages.map((m) => m.role), ['user', 'assistant', 'system', 'user']);
    assert.deepEqual(Object.keys(second.messages[1]).sort(), ['content', 'role']);
    assert.match(second.messages[2].content, /You have no access to the internet, no search tool/);
    assert.equal(await page.textContent('#threadList button.open'), title);
    const threads = JSON.parse(await stored(page, 'n1', 'threads'));
    assert.equal(threads.length, 1);
    assert.equal(threads[0].messages.length, 4);
    assert.deepEqual(threads[0].messages[1].search, [{ state: 'done', query: 'q', results: 3, ok: true }]);
  });
});

test('failed answers show why, keep the question and store no answer', async () => {
  const sse = (lines) => async (res, write) => {
    res.writeHead(200, { 'content-type': 'text/event-stream' });
    for (const l of lines) await write(l);
    res.end();
  };
  const cases = [
    {
      name: 'refused before any stream',
      chat: async (res) => { res.writeHead(502, { 'content-type': 'application/json' }); res.end('{"error":{"message":"cannot reach the coordinator: refused"}}'); },
      shown: 'cannot reach the coordinator: refused',
    },
    {
      name: 'refused with a body that is not JSON',
      chat: async (res) => { res.writeHead(400, { 'content-type': 'text/plain' }); res.end('no configuration yet'); },
      shown: 'the network refused this: HTTP 400',
    },
    {
      name: 'an error chunk in the stream',
      chat: sse(['data: {"choices":[{"delta":{"content":"Par"}}]}\n\n', 'data: {"error":{"message":"the follow-up failed"}}\n\n', 'data: [DONE]\n\n']),
      shown: 'the follow-up failed',
    },
    {
      name: 'a plain completion instead of a stream',
      chat: async (res) => { res.writeHead(200, { 'content-type': 'application/json' }); res.end('{"choices":[{"message":{"content":"hi"}}]}'); },
      shown: 'the stream ended without any content',
    },
  ];
  await withPage({}, async ({ page, node }) => {
    await openChat(page);
    for (const [i, c] of cases.entries()) {
      node.chat = c.chat;
      await page.fill('#box', 'question ' + i);
      await page.press('#box', 'Enter');
      await page.waitForFunction((n) => document.querySelectorAll('.turn.error').length === n, i + 1);
      assert.equal(await page.textContent(`.turn.error >> nth=${i} >> .text`), c.shown, c.name);
      await page.waitForSelector('#sendBtn:not([disabled])');
    }
    const threads = JSON.parse(await stored(page, 'fake-node', 'threads'));
    assert.deepEqual(threads[0].messages.map((m) => m.content), cases.map((_, i) => 'question ' + i));

    // A failed search is said plainly, in the error colour.
    node.chat = sse([
      ': kavor-tool {"state":"searching","query":""}\n\n',
      ': kavor-tool {"state":"done","query":"","results":0,"ok":false}\n\n',
      'data: {"choices":[{"delta":{"content":"I could not look that up."}}]}\n\n',
      'data: [DONE]\n\n',
    ]);
    await page.fill('#box', 'what is the price today?');
    await page.press('#box', 'Enter');
    await page.waitForFunction(() => /^\d+ tokens? · [\d.]+s$/.test(document.querySelector('.turn.assistant:last-child .meter')?.textContent || ''));
    const line = page.locator('.turn.assistant:last-child .searched');
    assert.equal(await line.textContent(), 'Web search for (no query given) failed — this answer had no lookup');
    assert.equal(await line.evaluate((n) => n.classList.contains('failed')), true);
    assert.match(await page.textContent('.turn.assistant:last-child .meter'), /^1 token · [\d.]+s$/);
  });
});

test('a 51st conversation pushes the oldest out of storage', async () => {
  await withPage({}, async ({ page }) => {
    await openChat(page);
    await page.evaluate(() => {
      const threads = [];
      for (let i = 50; i >= 1; i--) threads.push({ id: 't' + i, title: 'number ' + i, messages: [] });
      localStorage.setItem('kavor:fake-node:threads', JSON.stringify(threads));
    });
    await page.reload();
    await page.waitForSelector('#screen-chat:not([hidden])');
    assert.equal(await page.locator('#threadList button').count(), 50);
    await page.click('#threadList button:text-is("number 7")');
    assert.equal(await page.textContent('#threadList button.open'), 'number 7');
    await page.click('#newBtn');
    const threads = JSON.parse(await stored(page, 'fake-node', 'threads'));
    assert.equal(threads.length, 50);
    assert.equal(threads[0].title, 'New conversation');
    assert.equal(threads.at(-1).title, 'number 2');
    assert.equal(await stored(page, 'fake-node', 'current'), JSON.stringify(threads[0].id));
  });
});

test('the settings sheet tells not measured from zero, derives the API base and borrows the setup cards', async () => {
  await withPage({}, async ({ page, node }) => {
    await openChat(page);
    await clickSettings(page);
    await page.waitForSelector('#settings[open]');
    assert.equal(await page.evaluate(() => document.getElementById('cardOffer').parentElement.id), 'setupHost');
    assert.equal(await page.isVisible('#cardLocation'), false, 'the Live tab is showing');
    await page.click('[data-tab=setup]');
    assert.equal(await page.isVisible('#cardLocation'), true);
    await page.click('[data-tab=live]');

    const cpu = page.locator('#g-cpu');
    assert.equal(await cpu.locator('.v').textContent(), '12%');
    node.state.status.system.cpu_percent = null;
    await nextPolls(page, node);
    assert.equal(await cpu.locator('.v').textContent(), 'not measured');
    assert.equal(await cpu.evaluate((n) => n.classList.contains('dimmed')), true);
    node.state.status.system.cpu_percent = 0;
    node.state.status.system.coordinator_rtt_ms = null;
    await nextPolls(page, node);
    assert.equal(await cpu.locator('.v').textContent(), '0%');
    assert.equal(await cpu.evaluate((n) => n.classList.contains('dimmed')), false);
    assert.equal(await page.textContent('#g-rtt .v'), 'no link');
    assert.equal(await page.textContent('#g-link .v'), 'not measured');
    assert.equal(await page.textContent('#g-up .v'), '1h 2m');

    node.state.status.coordinator_url = 'wss://192.0.2.5:8443/internal/node';
    await nextPolls(page, node);
    await page.click('[data-tab=api]');
    assert.equal(await page.inputValue('#apiBase'), 'https://192.0.2.5:8443/v1');
    assert.match(await page.textContent('#snippet'), /^curl https:\/\/192\.0\.2\.5:8443\/v1\/chat\/completions /);
    await page.click('#snippetKinds button:text-is("Python")');
    assert.match(await page.textContent('#snippet'), /OpenAI\(base_url="https:\/\/192\.0\.2\.5:8443\/v1"/);

    // The switch alone never carries the address being typed.
    await page.click('[data-tab=network]');
    await page.fill('#searchUrl', 'https://unsaved.example');
    await page.click('#searchOn');
    await page.waitForFunction(() => document.getElementById('searchNote').textContent !== '');
    const search = node.writes.filter((w) => w.path === '/api/search');
    assert.deepEqual(search.map((w) => w.body), [{ search_enabled: 'false' }]);
    assert.equal(node.state.status.search.url, '');
    assert.equal(await page.textContent('#searchNote'), 'Saved. No search tool — the model will be told it cannot look anything up.');
    await page.click('#searchOn');
    await page.waitForFunction(() => /DuckDuckGo/.test(document.getElementById('searchNote').textContent));

    const rows = page.locator('#nodeRows tr');
    assert.equal(await rows.count(), 3);
    assert.deepEqual(await rows.nth(0).locator('td').allTextContents(),
      ['you', 'n-7f3a', '127.0.0.1:51422', 'Small instruct, Embeddings', '10 GB', 'head', '52.4, 4.9']);
    assert.deepEqual(await rows.nth(2).locator('td').allTextContents(),
      ['', 'n-9bd4', 'unknown', 'nothing', '—', 'none', 'Munich']);
    assert.equal(await rows.nth(1).locator('td').last().textContent(), 'not shared');
    assert.equal(await page.textContent('#nodeSummary'), '3 nodes, 1 group formed.');

    await page.click('#doneBtn');
    // The dialog's close event, which puts the cards back, is dispatched as a task of its own.
    await page.waitForFunction(() => document.getElementById('cardOffer').closest('.setup-grid') !== null);
    assert.equal(await page.evaluate(() => document.getElementById('cardOffer').closest('.setup-grid') !== null), true);
    assert.equal(await page.evaluate(() => document.getElementById('cardLocation').hidden), true);
  });
});

test('a located position waits through polls for Save, which shares it rounded', async () => {
  await withPage({}, async ({ page, node, browser }) => {
    await browser.context.grantPermissions(['geolocation']);
    await browser.context.setGeolocation({ latitude: 52.37403, longitude: 4.88969 });
    await openChat(page);
    await clickSettings(page);
    await page.click('[data-tab=setup]');
    await page.click('#locMine');
    await page.waitForFunction(() => document.getElementById('locLat').value === '52.4');
    await page.fill('#locLabel', '  Amsterdam  ');
    await page.click('#locLon');
    await page.locator('#locLon').blur();
    await nextPolls(page, node);
    assert.equal(await page.inputValue('#locLon'), '4.9');
    await page.click('#locSave');
    await page.waitForFunction(() => document.getElementById('locNote').textContent !== '');
    assert.deepEqual(node.writes.at(-1).body, { lat: 52.4, lon: 4.9, label: 'Amsterdam' });
    assert.equal(await page.textContent('#locNote'),
      'Sharing 52.4, 4.9 — rounded to about 11km before it leaves this machine. Takes effect on restart.');
    await page.click('#locClear');
    await page.waitForFunction(() => document.getElementById('locNote').textContent.startsWith('No longer'));
    assert.deepEqual(node.writes.at(-1).body, { clear: 'true' });
    assert.equal(await page.inputValue('#locLat'), '');
  });
});

test('the catalogue verdict follows the accelerator-memory slider as it moves', async () => {
  await withPage({}, async ({ page, node }) => {
    node.state.catalogue = { entries: [{ name: 'mid', whole_bytes: 12e9, head_min_bytes: 6e9 }] };
    node.state.map.nodes = [];
    await page.reload();
    await page.waitForSelector('#cardServe:not([hidden])');
    const slide = (gbValue) => page.$eval('#sl-vram', (s, v) => { s.value = String(v); s.dispatchEvent(new Event('input')); }, gbValue);
    const cases = [
      [8, 'stage — head depends on your join code'],
      [1.5, 'nothing yet — offer at least 2.1 GB'],
      [12, 'serve it alone'],
    ];
    for (const [offered, verdict] of cases) {
      await slide(offered);
      assert.equal(await page.textContent('#serveRows td:last-child'), verdict, offered + ' GB');
    }
    assert.equal(await page.textContent('#serveYou'), 'You, offering 12.0 GB');
    assert.equal(await page.textContent('#serveNote'), 'Figures are weights plus the attention cache at 4096 tokens of context.');
    assert.equal(node.writes.length, 0, 'moving is not saving');
  });
});

test('an offer above the detected hardware is shown as stored, by the slider and the table alike', async () => {
  await withPage({}, async ({ page, node }) => {
    Object.assign(node.state.status.machine, { gpu: null, cpu_only: true, vram_total_gb: 0 });
    node.state.status.allocation.vram_gb = 4.0;
    node.state.catalogue = { entries: [{ name: 'mid', whole_bytes: 3.2e9, head_min_bytes: 1.1e9 }] };
    await page.reload();
    await page.waitForSelector('#cardServe:not([hidden])');
    await nextPolls(page, node);
    assert.equal(await page.textContent('#mMemory'), '31.3 GB', 'no accelerator, no accelerator memory');
    assert.equal(await page.$eval('#sl-vram', (s) => Number(s.value)), 4);
    assert.equal(await page.textContent('#val-vram'), '4.0 GB');
    assert.equal(await page.textContent('#serveYou'), 'You, offering 4.0 GB');
    assert.equal(await page.textContent('#serveRows td:last-child'), 'serve it alone');
  });
});

test('a node refused for its join token says so, opens the invite row and shows node text as text', async () => {
  const refused = (s) => {
    s.system.coordinator_rtt_ms = null;
    s.live.connected = false;
    s.live.role = null;
    s.live.resident = [];
    s.live.last_event = 'the coordinator refused this node: <b>missing join token</b>';
  };
  await withPage({}, async ({ page, node }) => {
    refused(node.state.status);
    await nextPolls(page, node);
    await page.waitForSelector('#netbar:not([hidden])');
    assert.equal(await page.textContent('#netHead'), 'Not admitted.');
    assert.equal(await page.textContent('#netCause'), 'the coordinator refused this node: <b>missing join token</b>');
    assert.equal(await page.locator('#netCause b').count(), 0);
    assert.equal(await page.isVisible('#inviteRow'), true);
    assert.equal(await page.isVisible('#linkLine'), false);
    await page.fill('#inviteCode', '   ');
    await page.click('#inviteJoin');
    await page.waitForFunction(() => document.getElementById('inviteNote').textContent !== 'saving…');
    assert.equal(await page.textContent('#inviteNote'), 'Invite code removed. Quit Kavor and open it again.');
    assert.deepEqual(node.writes.at(-1).body, { join_token: '' });

    await page.click('#changeNet');
    await page.fill('#barAddr', 'ws://127.0.0.1:9/unreachable');
    await page.click('#connectBtn');
    await page.waitForFunction(() => document.getElementById('barNote').textContent !== '');
    assert.equal(await page.textContent('#barNote'),
      'Saved, but this machine cannot reach ws://127.0.0.1:9/unreachable — connection refused. Check the address, and that the coordinator is listening on all interfaces rather than localhost.');
  });
});

test('two nodes served on one origin keep separate setup state and conversations', async () => {
  const first = await startFakeNode({ ns: 'node-a' });
  const port = first.port;
  const browser = await openBrowser();
  try {
    const page = await browser.context.newPage();
    await page.goto(first.url);
    await openChat(page);
    await page.fill('#box', 'kept by node a');
    await page.press('#box', 'Enter');
    await page.waitForFunction(() => /tokens out/.test(document.querySelector('.turn.assistant .meter')?.textContent || ''));
    await first.close();

    const second = await startFakeNode({ ns: 'node-b', port });
    await page.reload();
    await page.waitForSelector('#screen-setup:not([hidden])');
    assert.equal(await page.locator('#threadList button').count(), 0);
    await second.close();

    const again = await startFakeNode({ ns: 'node-a', port });
    await page.reload();
    await page.waitForSelector('#screen-chat:not([hidden])');
    assert.equal(await page.textContent('#threadList button'), 'kept by node a');
    await again.close();
    assert.deepEqual(browser.errors, []);
  } finally {
    await browser.close();
  }
});

test('typed text survives polls after the field loses focus, until Save sends it or Escape puts it back', async () => {
  const cases = [
    {
      field: '#setAddr', typed: 'ws://10.0.0.7:18081/internal/node', save: '#setJoin',
      posted: { path: '/api/network', body: { coordinator_url: 'ws://10.0.0.7:18081/internal/node' } },
      stored: (s) => s.coordinator_url,
    },
    {
      // The switch is ticked between typing and saving; its own save and poll must not take the address.
      field: '#searchUrl', typed: 'https://searx.example.org', before: '#searchOn', save: '#searchSave',
      posted: { path: '/api/search', body: { search_url: 'https://searx.example.org', search_enabled: 'true' } },
      stored: (s) => s.search.url,
    },
    {
      field: '#locLabel', typed: 'Amsterdam', before: '#locLat', save: '#locSave', tab: 'setup',
      posted: { path: '/api/location', body: { lat: 52.4, lon: 4.9, label: 'Amsterdam' } },
      stored: (s) => s.location && s.location.label,
    },
  ];
  await withPage({}, async ({ page, node }) => {
    const s = node.state.status;
    s.search = { url: '', enabled: false, backend: 'off' };
    s.location = { lat: 52.4, lon: 4.9, label: null };
    await openChat(page);
    await clickSettings(page);
    for (const c of cases) {
      await page.click(`[data-tab=${c.tab || 'network'}]`);
      await page.fill(c.field, c.typed);
      if (c.before) await page.click(c.before);
      await page.click('#settingsTitle');
      await nextPolls(page, node, 2);
      assert.equal(await page.inputValue(c.field), c.typed, c.field + ' kept through two polls');
      assert.equal(await page.$eval(c.field, (f) => f.classList.contains('edited')), true);
      await page.click(c.save);
      await page.waitForFunction((f) => !document.querySelector(f).classList.contains('edited'), c.field);
      const sent = node.writes.filter((w) => w.path === c.posted.path).at(-1);
      assert.deepEqual(sent.body, c.posted.body, c.field);
      assert.equal(c.stored(s), c.typed);
      await nextPolls(page, node);
      assert.equal(await page.inputValue(c.field), c.typed, c.field + ' shows what was saved');
    }
    assert.equal(await page.textContent('#searchState'), 'On. Questions from this chat go to https://searx.example.org, and nowhere else.');

    // Escape puts back the stored text and leaves the sheet open; polls follow the node again.
    await page.click('[data-tab=network]');
    await page.fill('#setAddr', 'ws://half-typed');
    await page.press('#setAddr', 'Escape');
    assert.equal(await page.inputValue('#setAddr'), 'ws://10.0.0.7:18081/internal/node');
    assert.equal(await page.evaluate(() => document.getElementById('settings').open), true);
    s.coordinator_url = 'ws://10.0.0.8:18081/internal/node';
    await page.click('#settingsTitle');
    await nextPolls(page, node);
    assert.equal(await page.inputValue('#setAddr'), s.coordinator_url);
  });
});

test('a join shows its check, cannot be pressed twice and ends with one note', async () => {
  await withPage({}, async ({ page, node }) => {
    let answer;
    node.networkAnswer = new Promise((resolve) => { answer = resolve; });
    await openChat(page);
    await page.click('#networkBtn');
    await page.evaluate(() => {
      window.notes = [];
      const note = document.getElementById('setNote');
      new MutationObserver(() => { if (note.textContent) window.notes.push(note.textContent); })
        .observe(note, { childList: true, subtree: true, characterData: true });
    });
    const typed = 'ws://127.0.0.1:9/slow';
    await page.fill('#setAddr', typed);
    await page.click('#setJoin');
    await page.waitForSelector('#setNote.busy .progress');
    assert.equal(await page.isDisabled('#setJoin'), true);
    await screenshot(page, 'join-checking-light-1280x800');
    await page.press('#setAddr', 'Enter');
    await nextPolls(page, node, 2);
    assert.equal(await page.inputValue('#setAddr'), typed, 'the address being checked stays in its field');
    assert.equal(node.writes.filter((w) => w.path === '/api/network').length, 1, 'one press, one request');
    answer();
    await page.waitForSelector('#setJoin:not([disabled])');
    await nextPolls(page, node);
    assert.deepEqual(await page.evaluate(() => window.notes), [
      'Saving ' + typed + ' and checking that this machine can reach it — up to 5 seconds…',
      'Reached it. Quit Kavor and open it again to join.',
    ]);
    assert.equal(await page.inputValue('#setAddr'), typed);
  });
});

test('with nothing to answer, the chat and the setup screen say why', async () => {
  await withPage({}, async ({ page, node }) => {
    node.state.models = { models: [], why: 'cannot reach the coordinator: connection refused' };
    node.state.status.engine = { found: false, can_stage: false, bin_dir: '', why: 'no engine programs in ./engine — put llama-server and rpc-server there' };
    await page.reload();
    await page.waitForSelector('#setupEngine:not([hidden])');
    assert.equal(await page.textContent('#setupEngine'), 'Not serving yet. no engine programs in ./engine — put llama-server and rpc-server there');

    node.down = true;
    await page.waitForSelector('#downbar:not([hidden])', { timeout: 6000 });
    assert.equal(await page.isVisible('#screen-setup'), true);
    await screenshot(page, 'setup-not-responding-light-1280x800');
    node.down = false;
    await page.waitForSelector('#downbar', { state: 'hidden', timeout: 6000 });

    await openChat(page);
    await page.fill('#box', 'is anyone there?');
    await page.press('#box', 'Enter');
    assert.equal(await page.isVisible('#askNote'), true);
    assert.equal(await page.textContent('#askNote'),
      'Nothing can answer yet: the list of models could not be fetched (cannot reach the coordinator: connection refused). Your question stays here; send it once a model is listed — this page checks every 10 seconds.');
    assert.equal(await page.inputValue('#box'), 'is anyone there?');
    assert.equal(node.chatBodies.length, 0);
    assert.equal(await page.locator('#log .hint').count(), 0, 'no invitation to ask above the warning');

    node.state.models = { models: { object: 'list', data: [{ id: 'qwen2.5-7b-instruct' }] } };
    await page.waitForSelector('#log .hint', { timeout: 15000 });
    assert.equal(await page.isVisible('#askNote'), false);
  });
});

test('an empty location card saves "not shared", never 0, 0; half a position is refused', async () => {
  await withPage({}, async ({ page, node }) => {
    await openChat(page);
    await clickSettings(page);
    await page.click('[data-tab=setup]');
    await page.fill('#locLat', '52.4');
    await page.click('#locSave');
    await page.waitForFunction(() => document.getElementById('locNote').textContent !== '');
    assert.equal(await page.textContent('#locNote'), 'Give both a latitude and a longitude as numbers, or leave both empty to share no location.');
    assert.equal(node.writes.length, 0);

    const cases = [
      { shared: null, note: 'Not sharing a location: both fields are empty.' },
      { shared: { lat: 48.1, lon: 11.6, label: 'Munich' }, note: 'No longer sharing a location. Takes effect on restart.' },
    ];
    for (const c of cases) {
      node.state.status.location = c.shared;
      await nextPolls(page, node);
      await page.fill('#locLat', '');
      await page.fill('#locLon', '');
      await page.fill('#locLabel', 'somewhere');
      await page.click('#locSave');
      await page.waitForFunction((n) => document.getElementById('locNote').textContent === n, c.note);
      assert.equal(node.writes.at(-1).path, '/api/location');
      assert.deepEqual(node.writes.at(-1).body, { clear: 'true' });
      assert.equal(node.state.status.location, null);
      assert.equal(await page.inputValue('#locLabel'), '');
    }
  });
});

// WCAG's relative luminance and contrast ratio, computed in the page from the colours it renders.
// The element is looked up in the same evaluation: the 2-second refresh may replace it between two.
function contrastIn(page, selector) {
  return page.evaluate((selector) => {
    const node = document.querySelector(selector);
    if (!node) throw new Error(`no ${selector} on the page`);
    const rgb = (c) => c.match(/[\d.]+/g).map(Number);
    const lum = ([r, g, b]) => {
      const f = (v) => { v /= 255; return v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
      return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
    };
    let back = node;
    while (back && rgb(getComputedStyle(back).backgroundColor)[3] === 0) back = back.parentElement;
    const [a, b] = [lum(rgb(getComputedStyle(node).color)), lum(rgb(getComputedStyle(back || document.body).backgroundColor))];
    return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
  }, selector);
}

test('secondary text reaches 4.5:1 in both themes, and suggestions wrap instead of being cut', async () => {
  for (const colorScheme of ['light', 'dark']) {
    await withPage({ browser: { colorScheme, width: 390, height: 844 } }, async ({ page, node }) => {
      node.state.status.reasons[1].why = 'half; keeps the machine responsive while you work, browse and watch video at the same time';
      await page.waitForFunction(() => document.getElementById('why-ram').textContent !== '');
      await page.waitForSelector('#tiers li.unmet');
      for (const selector of ['#why-ram', '.schedule p', '#tiers li.unmet .line', '#tiers li.unmet .name']) {
        const ratio = await contrastIn(page, selector);
        assert.ok(ratio >= 4.5, `${colorScheme} ${selector}: ${ratio.toFixed(2)}:1`);
      }
      const why = await page.$eval('#why-ram', (n) => ({ lines: Math.round(n.getBoundingClientRect().height / parseFloat(getComputedStyle(n).lineHeight)), cut: n.scrollWidth > n.clientWidth }));
      assert.equal(why.cut, false);
      assert.ok(why.lines > 1, 'the long suggestion wraps');

      await openChat(page);
      await page.fill('#box', 'hello');
      await page.press('#box', 'Enter');
      await page.waitForFunction(() => /tokens out/.test(document.querySelector('.turn.assistant .meter')?.textContent || ''));
      for (const selector of ['.turn.assistant .meter', '.turn .who', '#servedBy']) {
        const ratio = await contrastIn(page, selector);
        assert.ok(ratio >= 4.5, `${colorScheme} ${selector}: ${ratio.toFixed(2)}:1`);
      }
      await page.click('#newBtn');
      assert.ok(await contrastIn(page, '.hint') >= 4.5);
      await clickSettings(page);
      assert.ok(await contrastIn(page, '#g-link .v') >= 4.5, 'a dimmed gauge is still readable');
    });
  }
});

test('the model menu shows a long model name whole', async () => {
  await withPage({}, async ({ page, node }) => {
    const long = 'mistral-community/Mixtral-8x22B-Instruct-v0.1-GGUF-Q4_K_M';
    node.state.models = { models: { object: 'list', data: [{ id: long }] } };
    await page.reload();
    await openChat(page);
    const room = (width) => page.$eval('#modelMenu', (menu) => {
      const style = getComputedStyle(menu);
      const ctx = document.createElement('canvas').getContext('2d');
      ctx.font = style.font;
      const inside = menu.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
      return { inside, needed: ctx.measureText(menu.value).width, window: innerWidth };
    });
    const wide = await room();
    assert.ok(wide.inside >= wide.needed, JSON.stringify(wide));
    // A narrow window cannot show it all in the menu, but the menu never pushes the page sideways.
    await page.setViewportSize({ width: 390, height: 844 });
    assert.equal(await page.evaluate(() => document.documentElement.scrollWidth <= innerWidth
      && document.getElementById('modelMenu').getBoundingClientRect().right <= innerWidth), true);
    assert.equal(await page.getAttribute('#modelMenu', 'title'), long);
  });
});

test('a download shows its bytes, share, speed and time left, and its bar fills by the share', async () => {
  const line = '6.5 GB of 20.0 GB · 32% · 45.2 MB/s · about 5m left';
  for (const colorScheme of ['light', 'dark']) {
    for (const [width, height] of [[1280, 800], [390, 844]]) {
      await withPage({ browser: { width, height, colorScheme, reducedMotion: 'reduce' } }, async ({ page, node }) => {
        Object.assign(node.state.status.live, {
          role: 'whole', group_id: null, resident: [], loading_phase: 'fetching',
          fetch: { done_bytes: 6979321856, total_bytes: 21474836480, bytes_per_second: 47395635, seconds_left: 300, text: line },
        });
        await openChat(page);
        await page.waitForSelector('#roleFetch:not([hidden])');
        assert.equal(await page.textContent('#roleFetch'), line);
        assert.equal(await page.isVisible('#roleFetch'), true, 'shown on a folded bar too');
        const filled = await page.$eval('#roleProgress', (bar) => bar.firstElementChild.getBoundingClientRect().width / bar.getBoundingClientRect().width);
        assert.ok(Math.abs(filled - 0.325) < 0.01, 'filled ' + filled);
        assert.equal(await page.getAttribute('#roleProgress', 'aria-valuenow'), '32');
        await screenshot(page, `download-${colorScheme}-${width}x${height}`);
      });
    }
  }
  await withPage({}, async ({ page, node }) => {
    const live = node.state.status.live;
    Object.assign(live, {
      role: 'whole', resident: [], loading_phase: 'fetching',
      fetch: { done_bytes: 536870912, total_bytes: null, bytes_per_second: 747520, seconds_left: null, text: '512 MB · 730 kB/s' },
    });
    await page.waitForFunction(() => document.getElementById('roleFetch').textContent === '512 MB · 730 kB/s');
    assert.equal(await page.$eval('#roleProgress', (bar) => bar.classList.contains('known') || bar.hasAttribute('aria-valuenow')), false,
      'without a size the bar slides and claims no share');
    // Paused, nothing is being used: neither the line nor the bar stays.
    live.paused = true;
    await nextPolls(page, node);
    assert.equal(await page.isVisible('#roleFetch'), false);
    assert.equal(await page.isVisible('#roleProgress'), false);
    Object.assign(live, { paused: false, loading_phase: 'loading', fetch: null });
    await nextPolls(page, node);
    assert.equal(await page.isVisible('#roleFetch'), false);
    assert.equal(await page.isVisible('#roleProgress'), true);
  });
});

test('screenshots of every screen, light and dark, wide and narrow', async () => {
  for (const colorScheme of ['light', 'dark']) {
    for (const [width, height] of [[1280, 800], [800, 1000], [390, 844], [360, 740]]) {
      const tag = `${colorScheme}-${width}x${height}`;
      await withPage({ browser: { width, height, colorScheme, reducedMotion: 'reduce' } }, async ({ page, node }) => {
        node.state.status.live.loading_phase = 'loading';
        await page.waitForFunction(() => document.getElementById('mAccel').textContent !== '—');
        await page.waitForSelector('#cardServe:not([hidden])');
        await screenshot(page, `setup-${tag}`);
        await page.click('#continueBtn');
        await page.click('#goals button:text-is("Online research")');
        await page.waitForSelector('#startBtn:not([disabled])');
        await screenshot(page, `choose-${tag}`);
        await page.click('#startBtn');
        node.chat = streamedAnswer;
        await page.fill('#box', 'What is the answer to everything, in one short sentence?');
        await page.press('#box', 'Enter');
        await page.waitForFunction(() => /tokens out/.test(document.querySelector('.turn.assistant .meter')?.textContent || ''));
        await screenshot(page, `chat-${tag}`);
        await clickSettings(page);
        // The borrowed cards and the fixed text are looked at once; the live panels everywhere.
        const tabs = tag === 'light-1280x800' ? ['live', 'network', 'setup', 'api', 'how'] : ['live', 'network', 'api'];
        for (const tab of tabs) {
          await page.click(`[data-tab=${tab}]`);
          await screenshot(page, `settings-${tab}-${tag}`);
        }
      });
    }
    // What a new machine that cannot reach its network yet looks like.
    await withPage({ browser: { colorScheme } }, async ({ page, node }) => {
      const s = node.state.status;
      Object.assign(s.system, { coordinator_rtt_ms: null, cpu_percent: null });
      Object.assign(s.live, { connected: false, node_id: null, role: null, group_id: null, health: 'unknown', resident: [], last_event: '' });
      s.engine = { found: false, can_stage: false, bin_dir: '', why: 'no engine programs in ./engine — put llama-server and rpc-server there' };
      s.packaged_coordinator = 'wss://kavor.example.net/internal/node';
      node.state.models = { models: [], why: 'cannot reach the coordinator: connection refused' };
      node.state.map = { nodes: [], why: 'cannot reach the coordinator: connection refused' };
      node.state.catalogue = { entries: [], why: 'cannot reach the coordinator: connection refused' };
      await page.reload();
      await page.waitForFunction(() => document.getElementById('mAccel').textContent !== '—');
      await screenshot(page, `offline-setup-${colorScheme}`);
      await page.click('#continueBtn');
      await page.click('#goals button:text-is("Chat and writing")');
      await page.waitForSelector('#startBtn:not([disabled])');
      await screenshot(page, `offline-choose-${colorScheme}`);
      await page.click('#startBtn');
      await page.waitForSelector('#screen-chat:not([hidden])');
      await screenshot(page, `offline-chat-${colorScheme}`);
    });
  }
});
