// A scripted OpenAI-compatible local model server (the on-device backend's
// protocol). GET /v1/models lists --model. POST /v1/chat/completions streams:
// when the request offers get_peec_brand_report and no tool result is there
// yet, a call of that tool for the last seven days; after the tool result (or
// without tools), a short text answer.
import { openEventStream, parseFlags, pieces, readJson, sendJson, serve, sleep } from './common.mjs';

const flags = parseFlags(process.argv.slice(2), { port: 0, delay: 30, model: 'llama3.2' });
const stats = { model_lists: 0, requests: 0, tool_call_rounds: 0, text_rounds: 0, completed: 0, last_tool_call: null };
const kTool = 'get_peec_brand_report';
let nextId = 1;

function models(req, res) {
  stats.model_lists++;
  sendJson(res, 200, { object: 'list', data: [{ id: flags.model, object: 'model', created: 0, owned_by: 'local' }] });
}

const day = (date) => date.toISOString().slice(0, 10);

function contentText(message) {
  if (typeof message?.content === 'string') return message.content;
  if (Array.isArray(message?.content)) return message.content.map((part) => part?.text ?? '').join('');
  return '';
}

// The project the prompt names (the app prefixes the selected one), else or_acme.
function projectOf(messages) {
  const user = [...messages].reverse().find((m) => m?.role === 'user');
  const text = contentText(user);
  return (text.match(/project_id="(or_\w+)"/) ?? text.match(/\b(or_\w+)/) ?? [])[1] ?? 'or_acme';
}

const percent = (value) => `${Math.round(Number(value) * 100)}%`;

// The own brand's line from a result table, or a plain sentence.
function answerFrom(toolOutput) {
  try {
    const table = JSON.parse(toolOutput);
    const column = (name) => table.columns.indexOf(name);
    const row = table.rows.find((r) => r[column('is_own')] === true) ?? table.rows[0];
    if (!row) return 'The brand report has no rows for this week: no mentions were recorded.';
    const sentiment = row[column('sentiment')];
    return (
      `**${row[column('brand_name')]}** over the last 7 days: visibility ${percent(row[column('visibility')])}, ` +
      `share of voice ${percent(row[column('share_of_voice')])}` +
      (sentiment === null || sentiment === undefined ? '.' : `, sentiment _${sentiment}_.`)
    );
  } catch {
    return 'The brand report came back in a form I could not read.';
  }
}

const chunk = (id, delta, finish = null) => ({
  id, object: 'chat.completion.chunk', created: Math.floor(Date.now() / 1000), model: flags.model,
  choices: [{ index: 0, delta, finish_reason: finish }],
});

async function completions(req, res) {
  stats.requests++;
  const body = await readJson(req);
  if (!Array.isArray(body?.messages)) throw new Error('messages must be an array');
  if (body.model !== flags.model) return sendJson(res, 404, { error: { message: `model '${body.model}' not found` } });
  if (body.stream !== true) throw new Error('only streaming requests are served');

  const id = `chatcmpl-local-${nextId++}`;
  const last = body.messages[body.messages.length - 1];
  const offersTool = Array.isArray(body.tools) && body.tools.some((t) => t?.function?.name === kTool);
  const stream = openEventStream(res);

  if (offersTool && last?.role !== 'tool') {
    stats.tool_call_rounds++;
    const now = new Date();
    const args = JSON.stringify({
      projectID: projectOf(body.messages),
      startDate: day(new Date(now.getTime() - 7 * 86400000)),
      endDate: day(now),
    });
    stats.last_tool_call = { name: kTool, arguments: JSON.parse(args) };
    stream.send(chunk(id, {
      role: 'assistant', content: null,
      tool_calls: [{ index: 0, id: `call_${id}`, type: 'function', function: { name: kTool, arguments: '' } }],
    }));
    // Arguments arrive in fragments, as real servers send them.
    for (const part of [args.slice(0, 20), args.slice(20)]) {
      await sleep(flags.delay);
      if (!stream.send(chunk(id, { tool_calls: [{ index: 0, function: { arguments: part } }] }))) return;
    }
    stream.send(chunk(id, {}, 'tool_calls'));
  } else {
    stats.text_rounds++;
    const text = last?.role === 'tool' ? answerFrom(contentText(last)) : 'Ask me about your brand on AI search engines.';
    stream.send(chunk(id, { role: 'assistant', content: '' }));
    for (const part of pieces(text)) {
      await sleep(flags.delay);
      if (!stream.send(chunk(id, { content: part }))) return;
    }
    stream.send(chunk(id, {}, 'stop'));
  }
  stream.send('[DONE]');
  stream.end();
  stats.completed++;
}

serve(flags, { 'GET /v1/models': models, 'POST /v1/chat/completions': completions }, stats);
