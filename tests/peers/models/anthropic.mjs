// A scripted Anthropic Messages server: every streaming POST /v1/messages is
// answered with the same short markdown reply, in text deltas spaced --delay
// milliseconds apart.
import { openEventStream, parseFlags, pieces, readJson, sendJson, serve, sleep } from './common.mjs';

const kAnswer =
  '**Acme Analytics** had a good week: visibility rose to 42% (_+2.0pp_), ' +
  'while share of voice slipped to 31%. The quickest win is the `Acme vs Northwind` ' +
  'comparison page; the details are in [Peec AI](https://peec.ai).';

const flags = parseFlags(process.argv.slice(2), { port: 0, delay: 30, answer: kAnswer });
const stats = { requests: 0, key_checks: 0, streams_started: 0, streams_completed: 0, last_request: null };
let nextId = 1;

async function messages(req, res) {
  stats.requests++;
  const body = await readJson(req);
  // The key check: one token, not streamed; the key itself is not looked at.
  if (body?.stream === undefined && body?.max_tokens === 1 && Array.isArray(body.messages)) {
    stats.key_checks++;
    return sendJson(res, 200, {
      id: `msg_check_${nextId++}`, type: 'message', role: 'assistant', model: body.model,
      content: [{ type: 'text', text: 'Hi' }], stop_reason: 'max_tokens', stop_sequence: null,
      usage: { input_tokens: 8, output_tokens: 1 },
    });
  }
  if (body?.stream !== true || !Array.isArray(body.messages) || typeof body.model !== 'string') {
    return sendJson(res, 400, {
      type: 'error',
      error: { type: 'invalid_request_error', message: 'expected a streaming request with a model and messages' },
    });
  }
  // What the request looked like, without the key or the connector's token.
  stats.last_request = {
    model: body.model,
    messages: body.messages.length,
    has_system: typeof body.system === 'string' && body.system.length > 0,
    mcp_servers: Array.isArray(body.mcp_servers) ? body.mcp_servers.length : 0,
    anthropic_beta: req.headers['anthropic-beta'] ?? null,
  };

  const stream = openEventStream(res);
  stats.streams_started++;
  const id = `msg_local_${nextId++}`;
  const parts = pieces(flags.answer);
  stream.send(
    {
      type: 'message_start',
      message: {
        id, type: 'message', role: 'assistant', model: body.model, content: [],
        stop_reason: null, stop_sequence: null, usage: { input_tokens: 42, output_tokens: 1 },
      },
    },
    'message_start',
  );
  stream.send({ type: 'content_block_start', index: 0, content_block: { type: 'text', text: '' } }, 'content_block_start');
  stream.send({ type: 'ping' }, 'ping');
  for (const text of parts) {
    await sleep(flags.delay);
    if (!stream.send({ type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text } }, 'content_block_delta'))
      return;
  }
  stream.send({ type: 'content_block_stop', index: 0 }, 'content_block_stop');
  stream.send(
    { type: 'message_delta', delta: { stop_reason: 'end_turn', stop_sequence: null }, usage: { output_tokens: parts.length } },
    'message_delta',
  );
  stream.send({ type: 'message_stop' }, 'message_stop');
  stream.end();
  stats.streams_completed++;
}

serve(flags, { 'POST /v1/messages': messages }, stats);
