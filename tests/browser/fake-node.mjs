// A stand-in for the node's control page server: serves ui/index.html with the storage namespace
// substituted, answers the read-only views from fixtures the test can change, records every write,
// and streams chat answers the way the node's chat proxy does (event stream with tool notes).
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const PAGE = path.resolve(here, '../../ui/index.html');

export function statusFixture() {
  return {
    machine: { gpu: 'NVIDIA GeForce RTX 4070', unified: false, cores: 16, ram_gb: 31.3, disk_free_gb: 412.6, vram_total_gb: 12.0, cpu_only: false },
    allocation: { vram_gb: 10.0, ram_gb: 15.5, disk_gb: 60.0, threads: 8, schedule: 'idle_only' },
    suggested: { vram_gb: 10.0, ram_gb: 15.6, disk_gb: 60.0, threads: 8 },
    reasons: [
      { field: 'vram', value: '10.0 GB', of: 'of 12.0 GB', why: 'leaves 2.0 GB for your display and apps' },
      { field: 'ram', value: '15.6 GB', of: 'of 31.3 GB', why: 'half; keeps the machine responsive' },
      { field: 'threads', value: '8', of: 'of 16', why: 'half; background load stays invisible' },
      { field: 'disk', value: '60.0 GB', of: 'of 412.6 GB', why: 'room for three catalogue entries' },
      { field: 'upload', value: 'unset', of: '', why: 'not measured in v0; set a cap if you share this connection' },
    ],
    qualifies: ['embeddings', 'transcription', 'small_instruct'],
    not_yet: [{ class: 'coding', why: 'a coding model served whole needs 16GB+' }],
    can_stage: true,
    min_stage_gb: 2.0,
    tiers: [
      { class: 'coding', needs_gb: 16.0, why: 'a coding model served whole needs 16GB+', met: false, serve: true },
      { class: 'embeddings', needs_gb: 2.0, why: 'an embedding model is ~1.2GB at 4-bit', met: true, serve: true },
      { class: 'transcription', needs_gb: 4.0, why: 'a transcription model is ~3GB', met: true, serve: false },
      { class: 'small_instruct', needs_gb: 6.0, why: 'a small instruct model is ~5GB at 4-bit', met: true, serve: true },
    ],
    coordinator_url: 'ws://127.0.0.1:18081/internal/node',
    packaged_coordinator: null,
    system: {
      os: 'linux', arch: 'x86_64', cpu_percent: 12.4, memory_used_gb: 9.8, memory_total_gb: 31.3, cache_gb: 4.37,
      uptime_seconds: 3725, coordinator_rtt_ms: 3.42, in_flight: 1, engine_build: 'b4589-1a2b3c4', uplink_mbps: null, uplink_measured: false,
    },
    location: null,
    search: { url: '', enabled: true, backend: 'duckduckgo' },
    engine: { found: true, can_stage: true, bin_dir: '/opt/llama/bin', why: 'llama-server and rpc-server found' },
    live: {
      connected: true, node_id: 'n-7f3a', role: 'head', group_id: 'g-12', health: 'healthy',
      resident: [{ entry_hash: 'a3f9c2d17e8b4c5f9a0b1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e6f7a8b9c0d1e2f', layers: [0, 13] }],
      last_event: 'resident: a3f9c2d1 layers 0-13', loading_phase: null, paused: false,
    },
  };
}

export function fixtures() {
  return {
    status: statusFixture(),
    models: { models: { object: 'list', data: [{ id: 'qwen2.5-7b-instruct' }, { id: 'llama-3.1-8b-instruct' }] } },
    catalogue: {
      entries: [
        { name: 'qwen2.5-7b-instruct', whole_bytes: 6.1e9, head_min_bytes: 2.9e9, context_tokens: 8192 },
        { name: 'qwen2.5-coder-32b', whole_bytes: 21.4e9, head_min_bytes: 8.3e9, context_tokens: 8192 },
        { name: 'llama-3.3-70b-instruct', whole_bytes: 44.8e9, head_min_bytes: 12.2e9, context_tokens: 8192 },
      ],
    },
    map: {
      nodes: [
        { node_id: 'n-7f3a', peer_address: '127.0.0.1:51422', classes: ['small_instruct', 'embeddings'], vram_gb: 10, role: 'head', location: { lat: 52.4, lon: 4.9, label: null }, may_head: true },
        { node_id: 'n-21c0', peer_address: '127.0.0.2:40118', classes: ['small_instruct'], vram_gb: 8, role: 'stage', location: null, may_head: false },
        { node_id: 'n-9bd4', peer_address: null, classes: [], role: null, location: { lat: 48.1, lon: 11.6, label: 'Munich' } },
      ],
      groups: [{ group_id: 'g-12' }],
      classes: { small_instruct: 2, embeddings: 1 },
    },
  };
}

// The default chat answer: a search, then a streamed reply with usage.
export async function streamedAnswer(res, write) {
  res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-store' });
  await write(': kavor-tool {"state":"searching","query":"q"}\n\n');
  await write(': kavor-tool {"state":"done","query":"q","results":3,"ok":true}\n\n');
  const words = ['The ', 'answer ', 'is ', 'forty-two.'];
  for (const w of words) {
    await write('data: ' + JSON.stringify({ choices: [{ index: 0, delta: { content: w } }] }) + '\n\n');
  }
  // One data line split across two network writes.
  const tail = 'data: ' + JSON.stringify({ choices: [], usage: { prompt_tokens: 57, completion_tokens: 4 } }) + '\n\n';
  await write(tail.slice(0, 20));
  await write(tail.slice(20));
  await write('data: [DONE]\n\n');
  res.end();
}

export async function startFakeNode({ ns = 'fake-node', port = 0, state = fixtures() } = {}) {
  const writes = [];
  // `down` drops every connection unanswered, as a node that has stopped would.
  const node = { state, writes, chat: streamedAnswer, chatBodies: [], statusPolls: 0, down: false, networkAnswer: null };
  const json = (res, status, doc) => {
    const body = typeof doc === 'string' ? doc : JSON.stringify(doc);
    res.writeHead(status, { 'content-type': 'application/json', 'cache-control': 'no-store' });
    res.end(body);
  };
  const server = http.createServer((req, res) => {
    if (node.down) return req.socket.destroy();
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', async () => {
      const raw = Buffer.concat(chunks).toString('utf8');
      let body = null;
      try { body = raw ? JSON.parse(raw) : null; } catch { body = null; }
      const key = req.method + ' ' + req.url;
      if (key === 'GET /') {
        const page = fs.readFileSync(PAGE, 'utf8').replaceAll('__KAVOR_STORE_NS__', ns);
        res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' });
        return res.end(page);
      }
      if (key === 'GET /api/status') { node.statusPolls++; return json(res, 200, state.status); }
      if (key === 'GET /api/models') return json(res, 200, state.models);
      if (key === 'GET /api/catalogue') return json(res, 200, state.catalogue);
      if (key === 'GET /api/network-map') return json(res, 200, state.map);
      if (req.method !== 'POST') { res.writeHead(404, { 'content-type': 'text/plain' }); return res.end('not found'); }
      writes.push({ path: req.url, body, raw, type: req.headers['content-type'] || '' });
      const s = state.status;
      switch (req.url) {
        case '/api/allocation': {
          const key = { vram: 'vram_gb', ram: 'ram_gb', disk: 'disk_gb', threads: 'threads', schedule: 'schedule' }[body?.field];
          if (!key) return json(res, 400, { error: 'unknown field' });
          s.allocation[key] = body.value;
          const warning = body.field === 'ram' && body.value > 28 ? 'that leaves very little memory for this machine' : null;
          return json(res, 200, { saved: true, warning, qualifies: [], can_stage: true, restart_required: true });
        }
        case '/api/classes':
          for (const t of s.tiers) if (t.class === body.class) t.serve = body.serve === 'true';
          return json(res, 200, { saved: true, class: body.class, serve: body.serve === 'true', restart_required: true });
        case '/api/network': {
          // A test may hold the answer back, as the node does while it probes a silent address.
          await node.networkAnswer;
          const changed = body.coordinator_url !== s.coordinator_url;
          s.coordinator_url = body.coordinator_url;
          const reachable = !body.coordinator_url.includes('unreachable');
          return json(res, 200, { saved: true, restart_required: changed, reachable, why: reachable ? '' : 'connection refused' });
        }
        case '/api/join-token':
          return json(res, 200, body.join_token ? { saved: true, restart_required: true } : { saved: true, cleared: true, restart_required: true });
        case '/api/location':
          if (body.clear === 'true') { s.location = null; return json(res, 200, { saved: true, cleared: true, restart_required: true }); }
          s.location = { lat: Math.round(body.lat * 10) / 10, lon: Math.round(body.lon * 10) / 10, label: body.label || null };
          return json(res, 200, { saved: true, restart_required: true, shared: s.location });
        case '/api/search': {
          if ('search_url' in body) s.search.url = body.search_url;
          if ('search_enabled' in body) s.search.enabled = body.search_enabled === 'true';
          s.search.backend = !s.search.enabled ? 'off' : s.search.url.trim() ? 'searxng' : 'duckduckgo';
          return json(res, 200, { saved: true, enabled: s.search.enabled, backend: s.search.backend, restart_required: false, url: s.search.url });
        }
        case '/api/contributing':
          s.live.paused = body?.on !== 'true';
          return json(res, 200, { contributing: !s.live.paused });
        case '/api/shutdown':
          return json(res, 200, { stopping: true });
        case '/api/chat': {
          node.chatBodies.push(body);
          const write = (text) => new Promise((resolve) => { res.write(text); setTimeout(resolve, 15); });
          return node.chat(res, write, body);
        }
        default:
          res.writeHead(404, { 'content-type': 'text/plain' });
          return res.end('not found');
      }
    });
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', resolve);
  });
  node.port = server.address().port;
  node.url = 'http://127.0.0.1:' + node.port;
  node.close = () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); });
  return node;
}

// Run alone to look at the page by hand: node fake-node.mjs [port]
if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const node = await startFakeNode({ port: Number(process.argv[2]) || 0 });
  console.log('fake node at ' + node.url);
}
