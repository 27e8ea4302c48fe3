// How the chat shows an answer: Markdown drawn safely while it streams, copyable code, and Stop.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startFakeNode } from './fake-node.mjs';
import { launch, openContext } from './browser.mjs';

let chromium;
before(async () => { chromium = await launch(); });
after(async () => { await chromium?.close(); });

async function withChat(body) {
  const node = await startFakeNode();
  const browser = await openContext(chromium);
  try {
    const page = await browser.context.newPage();
    const dialogs = [];
    page.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss().catch(() => {}); });
    await page.goto(node.url);
    await page.evaluate(() => localStorage.setItem('kavor:fake-node:setup_done', 'true'));
    await page.reload();
    await page.waitForSelector('#sendBtn:not([disabled])');
    await body({ page, node, browser });
    assert.deepEqual(dialogs, [], 'something in the answer ran');
    assert.deepEqual(browser.errors, [], 'the page threw');
  } finally {
    await browser.close();
    await node.close();
  }
}

// An answer streamed in small pieces, so that blocks arrive cut at every possible place.
function streamed(answer, size = 7) {
  return async (res, write) => {
    res.writeHead(200, { 'content-type': 'text/event-stream' });
    for (let i = 0; i < answer.length; i += size) {
      await write('data: ' + JSON.stringify({ choices: [{ delta: { content: answer.slice(i, i + size) } }] }) + '\n\n');
    }
    await write('data: [DONE]\n\n');
    res.end();
  };
}

async function ask(page, question) {
  await page.fill('#box', question);
  await page.press('#box', 'Enter');
  await page.waitForSelector('#sendBtn:not([disabled])');
}

const HOSTILE = [
  '# Heading one',
  'Some **bold**, *em*, _also em_, ~~gone~~, `inline <b>code</b>` and snake_case_name.',
  '',
  '<img src=x onerror="window.__xss = \'img\'"> <script>window.__xss = \'script\'</script>',
  '',
  '[click me](javascript:window.__xss=\'link\') [relative](/api/shutdown) [safe](https://example.org/path?q=1)',
  '',
  '![pic](https://example.org/p.png) <https://example.com/auto> <a href="javascript:alert(1)">raw</a>',
  '',
  'See [https://example.net/docs](https://example.net/docs) and **unclosed *em* here.',
  '',
  '- one',
  '- two',
  '  1. nested',
  '  2. nested too',
  '',
  '| Name | Size |',
  '|:-----|-----:|',
  '| a<b>x</b> | 1 |',
  '',
  '```html',
  '<script>window.__xss = \'fenced\'</script>',
  '```',
  '> quoted',
].join('\n');

test('an answer is drawn as Markdown, and nothing the model writes becomes markup, a script or a fetch', async () => {
  await withChat(async ({ page, node }) => {
    const fetched = [];
    page.on('request', (r) => { if (!r.url().startsWith(node.url)) fetched.push(r.url()); });
    node.chat = streamed(HOSTILE);
    await ask(page, 'show me everything');
    const answer = page.locator('.turn.assistant .text');

    assert.equal(await page.evaluate(() => window.__xss), undefined);
    assert.equal(await answer.locator('img, script, b, a[href^="javascript"], iframe').count(), 0);
    assert.deepEqual(fetched, [], 'a picture in the answer was fetched');
    assert.equal(await answer.locator('h1').textContent(), 'Heading one');
    assert.equal(await answer.locator('strong').textContent(), 'bold');
    assert.deepEqual(await answer.locator('em').allTextContents(), ['em', 'also em', 'em']);
    assert.equal(await answer.locator('del').textContent(), 'gone');
    assert.equal(await answer.locator('p code').textContent(), 'inline <b>code</b>');
    const paragraphs = await answer.locator('p').allTextContents();
    assert.match(paragraphs[0], /and snake_case_name\.$/);
    assert.equal(paragraphs[1], '<img src=x onerror="window.__xss = \'img\'"> <script>window.__xss = \'script\'</script>');
    assert.match(paragraphs[2], /^click me relative safe$/, 'refused links keep only their words');
    assert.match(paragraphs[3], /<a href="javascript:alert\(1\)">raw<\/a>$/);

    const links = await answer.locator('a').evaluateAll((as) => as.map((a) => [a.textContent, a.href, a.target, a.rel]));
    assert.deepEqual(links, [
      ['safe', 'https://example.org/path?q=1', '_blank', 'noopener noreferrer'],
      ['pic', 'https://example.org/p.png', '_blank', 'noopener noreferrer'],
      ['https://example.com/auto', 'https://example.com/auto', '_blank', 'noopener noreferrer'],
      ['https://example.net/docs', 'https://example.net/docs', '_blank', 'noopener noreferrer'],
    ]);
    assert.equal(await answer.locator('a a').count(), 0, 'links do not nest');
    assert.equal(paragraphs[4], 'See https://example.net/docs and **unclosed em here.');
    assert.deepEqual(await answer.locator(':scope > ul > li').evaluateAll((lis) => lis.map((li) => li.firstChild.textContent)), ['one', 'two']);
    assert.deepEqual(await answer.locator('ul > li > ol > li').allTextContents(), ['nested', 'nested too']);
    assert.deepEqual(await answer.locator('th').evaluateAll((ths) => ths.map((th) => [th.textContent, th.style.textAlign])),
      [['Name', 'left'], ['Size', 'right']]);
    assert.equal(await answer.locator('td').first().textContent(), 'a<b>x</b>');
    assert.equal(await answer.locator('.code .codehead span').textContent(), 'html');
    assert.equal(await answer.locator('.code pre code').textContent(), '<script>window.__xss = \'fenced\'</script>');
    assert.equal(await answer.locator('blockquote').textContent(), 'quoted');

    // Drawn piece by piece while streaming, the answer is what drawing it whole gives.
    const whileStreaming = await answer.innerHTML();
    await page.reload();
    await page.waitForSelector('.turn.assistant .text h1');
    assert.equal(await page.locator('.turn.assistant .text').innerHTML(), whileStreaming);
    assert.equal(await page.evaluate(() => window.__xss), undefined);
  });
});

test('a code block copies its code exactly', async () => {
  await withChat(async ({ page, node, browser }) => {
    await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: node.url });
    const code = 'for (let i = 0; i < 3; i++) {\n  console.log("<" + i + ">");\n}';
    node.chat = streamed('Try this:\n\n```js\n' + code + '\n```\n\nThat is all.');
    await ask(page, 'a loop');
    await page.click('.code .copy');
    await page.waitForFunction(() => document.querySelector('.code .copy').textContent === 'Copied');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), code);
    await page.waitForFunction(() => document.querySelector('.code .copy').textContent === 'Copy', null, { timeout: 3000 });
  });
});

test('Stop ends the request, so the node hangs up upstream, and keeps what was shown', async () => {
  await withChat(async ({ page, node }) => {
    let heard;
    const hungUp = new Promise((resolve) => { heard = resolve; });
    node.chat = async (res, write) => {
      res.writeHead(200, { 'content-type': 'text/event-stream' });
      res.on('close', () => heard(!res.writableFinished));
      for (let i = 0; i < 2000 && !res.destroyed; i++) {
        await write('data: ' + JSON.stringify({ choices: [{ delta: { content: 'word' + i + ' ' } }] }) + '\n\n');
      }
      res.end();
    };
    await page.fill('#box', 'go on for ever');
    await page.press('#box', 'Enter');
    await page.waitForFunction(() => /word5 /.test(document.querySelector('.turn.assistant .text')?.textContent || ''));
    assert.equal(await page.isVisible('#sendBtn'), false);
    await page.click('#stopBtn');
    const cut = await Promise.race([hungUp, new Promise((resolve) => setTimeout(() => resolve('no close'), 10000))]);
    assert.equal(cut, true, 'the answer\'s connection was closed before it ended');

    await page.waitForSelector('#sendBtn:not([disabled])');
    assert.equal(await page.isVisible('#stopBtn'), false);
    const shown = await page.textContent('.turn.assistant .text');
    assert.match(shown, /^word0 word1 word2 word3 word4 word5 /);
    assert.doesNotMatch(shown, /word1999/);
    assert.equal(await page.textContent('.turn.assistant .stopnote'), 'Stopped — the answer ends here because you stopped it.');
    assert.equal(await page.locator('.turn.error').count(), 0);
    await page.waitForTimeout(300);
    assert.equal(await page.textContent('.turn.assistant .text'), shown, 'nothing is added after Stop');

    const threads = JSON.parse(await page.evaluate(() => localStorage.getItem('kavor:fake-node:threads')));
    const kept = threads[0].messages[1];
    assert.deepEqual(Object.keys(kept).sort(), ['content', 'role', 'stopped']);
    assert.equal(kept.stopped, true);
    assert.equal(kept.content.trim(), shown, 'what is kept is what was shown');

    await page.reload();
    await page.waitForSelector('.turn.assistant .stopnote');
    node.chat = streamed('Fine.');
    await ask(page, 'and now?');
    const sent = node.chatBodies.at(-1).messages;
    assert.deepEqual(sent.map((m) => m.role), ['user', 'assistant', 'system', 'user']);
    assert.deepEqual(Object.keys(sent[1]).sort(), ['content', 'role']);
  });
});

test('Stop before the first word leaves the question and says nothing arrived', async () => {
  await withChat(async ({ page, node }) => {
    let heard;
    const hungUp = new Promise((resolve) => { heard = resolve; });
    node.chat = async (res) => {
      res.on('close', () => heard(!res.writableFinished));
      // The model is still thinking: no head, no bytes.
    };
    await page.fill('#box', 'think hard');
    await page.press('#box', 'Enter');
    await page.waitForSelector('#stopBtn:not([hidden])');
    await page.waitForFunction(() => /waiting for the first token/.test(document.querySelector('.turn.assistant .meter')?.textContent || ''));
    await page.click('#stopBtn');
    assert.equal(await hungUp, true);
    await page.waitForSelector('.turn.assistant .stopnote');
    assert.equal(await page.textContent('.turn.assistant .stopnote'), 'Stopped before any of the answer arrived.');
    assert.equal(await page.locator('.turn.assistant .meter').count(), 0);
    const threads = JSON.parse(await page.evaluate(() => localStorage.getItem('kavor:fake-node:threads')));
    assert.deepEqual(threads[0].messages, [{ role: 'user', content: 'think hard' }]);
  });
});
