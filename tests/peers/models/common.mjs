// Plumbing shared by the scripted model servers: flags, listening on
// 127.0.0.1, exiting on stdin EOF, bounded request bodies, event streams and
// the /test endpoints.
import http from 'node:http';

// --name value or --name=value; names listed in `switches` take no value.
export function parseFlags(argv, defaults, switches = ['watch-stdin', 'verbose']) {
  const flags = { ...defaults };
  for (const name of switches) flags[name] ??= false;
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (!arg.startsWith('--')) usage(`unexpected argument ${arg}`);
    const eq = arg.indexOf('=');
    const name = eq >= 0 ? arg.slice(2, eq) : arg.slice(2);
    if (!(name in flags)) usage(`unknown flag --${name}`);
    if (switches.includes(name)) {
      flags[name] = eq < 0 || arg.slice(eq + 1) !== '0';
    } else {
      const value = eq >= 0 ? arg.slice(eq + 1) : argv[++i];
      if (value === undefined) usage(`--${name} needs a value`);
      flags[name] = typeof defaults[name] === 'number' ? Number(value) : value;
      if (Number.isNaN(flags[name])) usage(`--${name} needs a number`);
    }
  }
  return flags;
}

function usage(message) {
  process.stderr.write(`${message}\n`);
  process.exit(64);
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const kMaxBody = 1 << 20;

// The request body as parsed JSON; throws a message fit for a 400 answer.
export function readJson(req) {
  return new Promise((resolve, reject) => {
    const parts = [];
    let size = 0;
    req.on('data', (part) => {
      size += part.length;
      if (size > kMaxBody) {
        reject(new Error('request body too large'));
        req.destroy();
        return;
      }
      parts.push(part);
    });
    req.on('end', () => {
      try {
        resolve(JSON.parse(Buffer.concat(parts).toString('utf8')));
      } catch {
        reject(new Error('request body is not JSON'));
      }
    });
    req.on('error', reject);
  });
}

export function sendJson(res, status, value) {
  const body = JSON.stringify(value);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) });
  res.end(body);
}

// An event stream that stops quietly when the client goes away.
export function openEventStream(res) {
  res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache', Connection: 'close' });
  return {
    get closed() {
      return res.destroyed || res.writableEnded;
    },
    send(data, event) {
      if (this.closed) return false;
      res.write((event ? `event: ${event}\n` : '') + `data: ${typeof data === 'string' ? data : JSON.stringify(data)}\n\n`);
      return true;
    },
    end() {
      if (!this.closed) res.end();
    },
  };
}

// Splits a text into pieces of a few words, as a model streams it.
export function pieces(text, size = 14) {
  const out = [];
  let current = '';
  for (const word of text.split(/(?<= )/)) {
    current += word;
    if (current.length >= size) {
      out.push(current);
      current = '';
    }
  }
  if (current) out.push(current);
  return out;
}

// Serves `routes` ({"METHOD /path": async (req, res) => …}) plus the /test
// endpoints, prints LISTENING <port> and exits on SIGTERM, SIGINT and, with
// --watch-stdin, at the end of stdin.
export function serve(flags, routes, stats) {
  const initial = JSON.stringify(stats);
  const server = http.createServer(async (req, res) => {
    const path = new URL(req.url, 'http://127.0.0.1').pathname;
    const key = `${req.method} ${path}`;
    res.on('finish', () => {
      if (flags.verbose) process.stderr.write(`${req.method} ${path} ${res.statusCode}\n`);
    });
    try {
      if (key === 'GET /test/stats') return sendJson(res, 200, stats);
      if (key === 'POST /test/reset-stats') {
        Object.assign(stats, JSON.parse(initial));
        return sendJson(res, 200, stats);
      }
      const route = routes[key];
      if (route) return await route(req, res);
      const known = Object.keys(routes).some((k) => k.endsWith(` ${path}`));
      sendJson(res, known ? 405 : 404, { error: { message: `${known ? 'method not allowed' : 'not found'}: ${key}` } });
    } catch (error) {
      if (!res.headersSent) sendJson(res, 400, { error: { type: 'invalid_request_error', message: error.message } });
      else res.destroy();
    }
  });
  server.listen(flags.port, '127.0.0.1', () => {
    process.stdout.write(`LISTENING ${server.address().port}\n`);
  });
  const stop = () => {
    server.closeAllConnections();
    server.close(() => process.exit(0));
    setTimeout(() => process.exit(0), 500).unref();
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  if (flags['watch-stdin']) {
    process.stdin.on('end', stop);
    process.stdin.on('error', stop);
    process.stdin.resume();
  }
  return server;
}
