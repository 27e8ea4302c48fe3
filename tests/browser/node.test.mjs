// The page served by the real kavor-node in parked mode (an engine directory without programs):
// the node's own write guard must accept the page's writes, each node keeps its own storage, and
// Quit stops the process.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { launch, openContext, screenshot } from './browser.mjs';

const NODE_BIN = process.env.KAVOR_NODE_BIN || '';
const haveNode = NODE_BIN !== '' && fs.existsSync(NODE_BIN);

let chromium;
let home;
before(async () => {
  if (!haveNode) return;
  chromium = await launch();
  home = fs.mkdtempSync(path.join(os.tmpdir(), 'kavor-page-node-'));
});
after(async () => {
  await chromium?.close();
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

// A parked node with its own config and key under `home`/`name`; the coordinator address names a
// closed loopback port so nothing is dialled anywhere else.
function nodeEnv(name, port) {
  const dir = path.join(home, name);
  fs.mkdirSync(path.join(dir, 'engine'), { recursive: true });
  return {
    ...process.env,
    KAVOR_CONFIG: path.join(dir, 'kavor.toml'),
    KAVOR_NODE_KEY: path.join(dir, 'node.key'),
    KAVOR_CACHE_DIR: path.join(dir, 'cache'),
    KAVOR_ENGINE_BIN: path.join(dir, 'engine'),
    KAVOR_UI_PORT: String(port),
    KAVOR_COORDINATOR: 'ws://127.0.0.1:9/internal/node',
  };
}

async function startNode(name, port, extra = {}) {
  const env = { ...nodeEnv(name, port), ...extra };
  if (!fs.existsSync(env.KAVOR_CONFIG)) {
    const init = spawnSync(NODE_BIN, ['init'], { env, input: '', encoding: 'utf8', timeout: 30000 });
    assert.equal(init.status, 0, 'init: ' + init.stdout + init.stderr);
  }
  const child = spawn(NODE_BIN, ['run', '--no-browser'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  const exited = new Promise((resolve) => child.once('exit', (code) => resolve(code)));
  started.push({ child, exited });
  const deadline = Date.now() + 20000;
  for (;;) {
    if (child.exitCode !== null) return { child, env, exited, early: true, output };
    try {
      const r = await fetch(`http://127.0.0.1:${port}/api/status`);
      if (r.ok) break;
    } catch { /* not listening yet */ }
    if (Date.now() > deadline) { child.kill('SIGKILL'); throw new Error('the node never served its page:\n' + output); }
    await new Promise((r) => setTimeout(r, 100));
  }
  return { child, env, exited };
}
const started = [];

// SIGTERM drains the node; one that does not stop within 5 seconds is killed.
async function stopNode(node) {
  if (node.child.exitCode !== null) return node.exited;
  node.child.kill('SIGTERM');
  const timer = setTimeout(() => node.child.kill('SIGKILL'), 5000);
  const code = await node.exited;
  clearTimeout(timer);
  return code;
}

test('the real node serves the page, accepts its writes, keeps storage apart per node and stops on Quit', { skip: !haveNode && 'KAVOR_NODE_BIN is not built' }, async (t) => {
  const port = await freePort();
  const a = await startNode('a', port);
  if (a.early) {
    if (/not yet available/.test(a.output)) return t.skip('this build of kavor-node cannot run yet');
    assert.fail('the node exited before serving its page:\n' + a.output);
  }
  const { context, errors, close } = await openContext(chromium);
  try {
    const page = await context.newPage();
    page.setDefaultTimeout(15000);
    await page.goto(`http://127.0.0.1:${port}/`);
    await page.waitForFunction(() => document.getElementById('mAccel').textContent !== '—');
    await page.waitForFunction(() => document.getElementById('netCause').textContent === 'waiting for a serving engine');
    assert.equal(await page.textContent('#netHead'), 'Not connected.');
    assert.equal(await page.isVisible('#screen-setup'), true);
    await screenshot(page, 'real-node-setup');

    // The schedule menu saves at once; the node's write guard must take the page's own request.
    await page.selectOption('#schedule', 'always');
    await page.waitForFunction(() => document.getElementById('offerRestart').textContent.startsWith('Saved.'));
    assert.match(fs.readFileSync(a.env.KAVOR_CONFIG, 'utf8'), /schedule\s*=\s*"always"/);

    await page.click('#continueBtn');
    await page.waitForSelector('#screen-choose:not([hidden])');
    const keys = await page.evaluate(() => Object.keys(localStorage));
    assert.equal(keys.length, 1);
    assert.match(keys[0], /^kavor:[0-9a-f]{64}:setup_done$/);
    await stopNode(a);

    const b = await startNode('b', port);
    await page.reload();
    await page.waitForSelector('#screen-setup:not([hidden])');
    page.once('dialog', (d) => d.accept());
    await page.click('#continueBtn');
    await page.waitForSelector('#startBtn:not([disabled])');
    await page.click('#startBtn');
    await page.click('#quitBtn');
    await page.waitForFunction(() => document.body.textContent.includes('This node has stopped.'));
    assert.equal(await b.exited, 0, 'Quit stops the node cleanly');
    const namespaces = new Set((await page.evaluate(() => Object.keys(localStorage))).map((k) => k.split(':')[1]));
    assert.equal(namespaces.size, 2, 'two nodes, two namespaces');
    assert.deepEqual(errors, []);
  } finally {
    await close();
    await Promise.all(started.map(stopNode));
  }
});

test('joining an address that accepts and never answers shows the check and ends with one true note', { skip: !haveNode && 'KAVOR_NODE_BIN is not built' }, async (t) => {
  const held = [];
  const silent = net.createServer((socket) => { held.push(socket); socket.on('error', () => {}); });
  await new Promise((resolve) => silent.listen(0, '127.0.0.1', resolve));
  const port = await freePort();
  const node = await startNode('d', port);
  if (node.early) {
    if (/not yet available/.test(node.output)) return t.skip('this build of kavor-node cannot run yet');
    assert.fail('the node exited before serving its page:\n' + node.output);
  }
  const { context, errors, close } = await openContext(chromium);
  try {
    const page = await context.newPage();
    page.setDefaultTimeout(15000);
    const posts = [];
    page.on('request', (r) => { if (r.method() === 'POST' && r.url().endsWith('/api/network')) posts.push(r.postData()); });
    await page.goto(`http://127.0.0.1:${port}/`);
    await page.waitForFunction(() => document.getElementById('mAccel').textContent !== '—');
    // A parked node's setup screen says what is missing.
    await page.waitForSelector('#setupEngine:not([hidden])');
    assert.match(await page.textContent('#setupEngine'), /^Not serving yet\. \S/);

    await page.click('#changeNet');
    await page.evaluate(() => {
      window.notes = [];
      const note = document.getElementById('barNote');
      new MutationObserver(() => { if (note.textContent) window.notes.push(note.textContent); })
        .observe(note, { childList: true, subtree: true, characterData: true });
    });
    const address = `ws://127.0.0.1:${silent.address().port}/internal/node`;
    await page.fill('#barAddr', address);
    await page.click('#connectBtn');
    await page.waitForSelector('#barNote.busy .progress');
    assert.equal(await page.isDisabled('#connectBtn'), true);
    await screenshot(page, 'real-node-join-checking');
    await page.waitForTimeout(2500);
    assert.equal(await page.inputValue('#barAddr'), address, 'polls leave the address being checked alone');
    await page.press('#barAddr', 'Enter');
    await page.click('#connectBtn', { force: true }).catch(() => {});

    await page.waitForSelector('#connectBtn:not([disabled])', { timeout: 15000 });
    await page.waitForTimeout(2500);
    const notes = await page.evaluate(() => window.notes);
    assert.equal(notes.length, 2, JSON.stringify(notes));
    assert.equal(notes[0], 'Saving ' + address + ' and checking that this machine can reach it — up to 5 seconds…');
    assert.ok(notes[1].startsWith('Saved, but this machine cannot reach ' + address + ' — '), notes[1]);
    assert.equal(await page.getAttribute('#barNote', 'class'), 'note bad');
    assert.deepEqual(posts, [JSON.stringify({ coordinator_url: address })]);
    assert.equal(await page.inputValue('#barAddr'), address);
    assert.match(fs.readFileSync(node.env.KAVOR_CONFIG, 'utf8'), new RegExp(address.replaceAll('.', '\\.')));
    assert.deepEqual(errors, []);
  } finally {
    await close();
    for (const socket of held) socket.destroy();
    silent.close();
    await Promise.all(started.map(stopNode));
  }
});

// Another page on this machine: it frames the node's page, and it reaches the node under a name of
// its own that resolves to 127.0.0.1, as a rebound DNS name would.
test('another site can neither frame the page nor read it under another host name', { skip: !haveNode && 'KAVOR_NODE_BIN is not built' }, async (t) => {
  const port = await freePort();
  const node = await startNode('c', port);
  if (node.early) {
    if (/not yet available/.test(node.output)) return t.skip('this build of kavor-node cannot run yet');
    assert.fail('the node exited before serving its page:\n' + node.output);
  }
  const site = http.createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end(`<!doctype html><iframe id="f" src="http://127.0.0.1:${port}/"></iframe>`);
  });
  await new Promise((resolve) => site.listen(0, '127.0.0.1', resolve));
  const rebinding = await launch([`--host-resolver-rules=MAP evil.example 127.0.0.1`]);
  try {
    const context = await rebinding.newContext();
    const page = await context.newPage();
    page.setDefaultTimeout(15000);
    await page.goto(`http://127.0.0.1:${site.address().port}/`);
    await page.waitForFunction(() => document.getElementById('f').contentWindow !== null);
    await new Promise((r) => setTimeout(r, 1000));
    for (const frame of page.frames()) {
      const shown = await frame.evaluate(() => document.getElementById('quitBtn') !== null).catch(() => false);
      assert.equal(shown, false, 'the page rendered inside a frame of ' + frame.url());
    }

    const foreign = await page.goto(`http://evil.example:${port}/api/status`);
    assert.equal(foreign.status(), 403);
    assert.doesNotMatch(await foreign.text(), /coordinator_url/);
    const own = await page.goto(`http://127.0.0.1:${port}/api/status`);
    assert.equal(own.status(), 200);
    assert.match(await own.text(), /coordinator_url/);
  } finally {
    await rebinding.close();
    site.close();
    await Promise.all(started.map(stopNode));
  }
});

// A coordinator's /v1 as a stock client expects it: one model, a plain answer and a streamed one.
function coordinatorDouble() {
  const seen = [];
  const server = http.createServer((req, res) => {
    let raw = '';
    req.on('data', (c) => { raw += c; });
    req.on('end', () => {
      seen.push({ method: req.method, url: req.url, authorization: req.headers.authorization, body: raw });
      const json = (status, doc) => { res.writeHead(status, { 'content-type': 'application/json' }); res.end(JSON.stringify(doc)); };
      if (req.method === 'GET' && req.url === '/v1/models') {
        return json(200, { object: 'list', data: [{ id: 'qwen2.5-7b-instruct', object: 'model', created: 0, owned_by: 'kavor' }] });
      }
      if (req.method !== 'POST' || req.url !== '/v1/chat/completions') return json(404, { error: { message: 'no such route', type: 'not_found_error' } });
      const body = JSON.parse(raw);
      const base = { id: 'chatcmpl-1', created: 0, model: body.model };
      if (!body.stream) {
        return json(200, { ...base, object: 'chat.completion', choices: [{ index: 0, message: { role: 'assistant', content: 'Hello there.' }, finish_reason: 'stop' }], usage: { prompt_tokens: 3, completion_tokens: 2, total_tokens: 5 } });
      }
      res.writeHead(200, { 'content-type': 'text/event-stream' });
      const chunk = (delta, finish = null) => 'data: ' + JSON.stringify({ ...base, object: 'chat.completion.chunk', choices: [{ index: 0, delta, finish_reason: finish }] }) + '\n\n';
      res.end(chunk({ role: 'assistant', content: '' }) + chunk({ content: 'Hello' }) + chunk({ content: ' there.' }) + chunk({}, 'stop') + 'data: [DONE]\n\n');
    });
  });
  return { server, seen };
}

test('the stock openai client lists models and chats, plain and streamed, through the node', { skip: !haveNode && 'KAVOR_NODE_BIN is not built' }, async (t) => {
  const { default: OpenAI } = await import('openai');
  const coordinator = coordinatorDouble();
  await new Promise((resolve) => coordinator.server.listen(0, '127.0.0.1', resolve));
  const port = await freePort();
  const node = await startNode('e', port, { KAVOR_COORDINATOR: `ws://127.0.0.1:${coordinator.server.address().port}/internal/node` });
  if (node.early) {
    if (/not yet available/.test(node.output)) return t.skip('this build of kavor-node cannot run yet');
    assert.fail('the node exited before serving its page:\n' + node.output);
  }
  try {
    const client = new OpenAI({ baseURL: `http://127.0.0.1:${port}/v1`, apiKey: 'any-value', maxRetries: 0, timeout: 20000 });
    const models = [];
    for await (const model of client.models.list()) models.push(model.id);
    assert.deepEqual(models, ['qwen2.5-7b-instruct']);

    const messages = [{ role: 'user', content: 'hello' }];
    const plain = await client.chat.completions.create({ model: 'qwen2.5-7b-instruct', messages });
    assert.equal(plain.choices[0].message.content, 'Hello there.');

    const stream = await client.chat.completions.create({ model: 'qwen2.5-7b-instruct', messages, stream: true });
    let streamed = '';
    for await (const chunk of stream) streamed += chunk.choices[0]?.delta?.content ?? '';
    assert.equal(streamed, 'Hello there.');

    // What the node cannot answer reaches the client as an error it reads.
    await assert.rejects(client.embeddings.create({ model: 'qwen2.5-7b-instruct', input: 'x' }),
      (e) => e instanceof OpenAI.NotFoundError && e.message === '404 not found' && e.type === 'not_found_error');

    const chats = coordinator.seen.filter((r) => r.url === '/v1/chat/completions');
    assert.equal(chats.length, 2);
    assert.deepEqual(JSON.parse(chats[1].body).messages, messages);
    assert.equal(JSON.parse(chats[1].body).stream, true);
    assert.ok(!coordinator.seen.some((r) => r.authorization === 'Bearer any-value'), 'the client key stays on this machine');
  } finally {
    coordinator.server.close();
    await Promise.all(started.map(stopNode));
  }
});
