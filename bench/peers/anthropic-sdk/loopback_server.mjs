#!/usr/bin/env node
// A loopback stand-in for the Anthropic Messages endpoint: every POST to
// /v1/messages gets the same streamed reply of N text deltas, written ten
// events at a time so a client sees many small reads, as from the real API.
// Needs no packages; listens on 127.0.0.1 only and ignores the API key.
//
//   node loopback_server.mjs [--deltas N]
//
// Prints exactly one line "LISTENING <port>" on stdout once it listens.

import http from 'node:http';

const EVENTS_PER_WRITE = 10;
const MAX_REQUEST_BYTES = 1 << 20;

let deltas = 2000;
const at = process.argv.indexOf('--deltas');
if (at > 0) deltas = Number(process.argv[at + 1]);
if (!Number.isInteger(deltas) || deltas < 1) {
  process.stderr.write('usage: node loopback_server.mjs [--deltas N]\n');
  process.exit(2);
}

const sse = (type, data) => `event: ${type}\ndata: ${JSON.stringify({ type, ...data })}\n\n`;

// Four characters per delta ("000 ", "001 ", ...): 2,000 deltas make 8,000.
const deltaText = (i) => String(i % 1000).padStart(3, '0') + ' ';

const writes = [];
writes.push(
  sse('message_start', {
    message: {
      id: 'msg_loopback',
      type: 'message',
      role: 'assistant',
      model: 'claude-sonnet-4-6',
      content: [],
      stop_reason: null,
      stop_sequence: null,
      usage: { input_tokens: 12, output_tokens: 1 },
    },
  }) + sse('content_block_start', { index: 0, content_block: { type: 'text', text: '' } }),
);
for (let i = 0; i < deltas; i += EVENTS_PER_WRITE) {
  let piece = '';
  for (let j = i; j < Math.min(deltas, i + EVENTS_PER_WRITE); j++)
    piece += sse('content_block_delta', { index: 0, delta: { type: 'text_delta', text: deltaText(j) } });
  writes.push(piece);
}
writes.push(
  sse('content_block_stop', { index: 0 }) +
    sse('message_delta', { delta: { stop_reason: 'end_turn', stop_sequence: null }, usage: { output_tokens: deltas } }) +
    sse('message_stop', {}),
);

const server = http.createServer((req, res) => {
  if (req.method !== 'POST' || !req.url.startsWith('/v1/messages')) {
    res.writeHead(404, { 'content-type': 'application/json' });
    res.end('{"type":"error","error":{"type":"not_found_error","message":"not found"}}');
    return;
  }
  let size = 0;
  req.on('data', (chunk) => {
    size += chunk.length;
    if (size > MAX_REQUEST_BYTES) req.destroy();
  });
  req.on('end', () => {
    res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
    let index = 0;
    const next = () => {
      if (res.destroyed) return;
      if (index === writes.length) {
        res.end();
        return;
      }
      res.write(writes[index++]);
      setImmediate(next);
    };
    next();
  });
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`LISTENING ${server.address().port}\n`);
});
for (const signal of ['SIGTERM', 'SIGINT']) process.on(signal, () => process.exit(0));
