#!/usr/bin/env node
// Local stand-in for the Peec AI service, used by the end-to-end tests:
// an OAuth authorization server (dynamic registration, authorization code
// with PKCE S256, refresh tokens) and a bearer-protected MCP endpoint with
// the three data tools. Listens on 127.0.0.1 only; never logs secrets.
//
//   node server.js [--port N] [--token-ttl SECONDS] [--refresh-grace SECONDS]
//                  [--notify-first] [--stateful] [--fixture PATH] [--watch-stdin] [--verbose]
//
// --stateful keeps MCP sessions (Mcp-Session-Id), as a server that remembers
// its clients does; without it every request stands alone.
//
// Prints exactly one line "LISTENING <port>" on stdout once it listens.

import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import express from 'express';
import * as z from 'zod/v4';
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { clientRegistrationHandler } from '@modelcontextprotocol/sdk/server/auth/handlers/register.js';
import { authorizationHandler } from '@modelcontextprotocol/sdk/server/auth/handlers/authorize.js';
import { tokenHandler } from '@modelcontextprotocol/sdk/server/auth/handlers/token.js';
import { requireBearerAuth } from '@modelcontextprotocol/sdk/server/auth/middleware/bearerAuth.js';
import { InvalidGrantError, InvalidTokenError } from '@modelcontextprotocol/sdk/server/auth/errors.js';

const HERE = path.dirname(fileURLToPath(import.meta.url));

// ---------------------------------------------------------------- options

function parseOptions(argv, env) {
  const opts = {
    port: env.PORT !== undefined ? Number(env.PORT) : 0,
    tokenTtl: env.PEEC_TOKEN_TTL !== undefined ? Number(env.PEEC_TOKEN_TTL) : 3600,
    refreshGrace: env.PEEC_REFRESH_GRACE !== undefined ? Number(env.PEEC_REFRESH_GRACE) : 10,
    notifyFirst: env.PEEC_NOTIFY_FIRST === '1',
    stateful: env.PEEC_STATEFUL === '1',
    fixture: env.PEEC_FIXTURE || path.join(HERE, 'fixture.json'),
    watchStdin: false,
    verbose: env.PEEC_VERBOSE === '1',
  };
  const valueOf = (i, name) => {
    if (i + 1 >= argv.length) fail(`missing value for ${name}`);
    return argv[i + 1];
  };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    const eq = arg.indexOf('=');
    const name = eq > 0 ? arg.slice(0, eq) : arg;
    const inline = eq > 0 ? arg.slice(eq + 1) : undefined;
    const take = () => (inline !== undefined ? inline : valueOf(i++, name));
    switch (name) {
      case '--port': opts.port = Number(take()); break;
      case '--token-ttl': opts.tokenTtl = Number(take()); break;
      case '--refresh-grace': opts.refreshGrace = Number(take()); break;
      case '--notify-first': opts.notifyFirst = true; break;
      case '--stateful': opts.stateful = true; break;
      case '--fixture': opts.fixture = take(); break;
      case '--watch-stdin': opts.watchStdin = true; break;
      case '--verbose': opts.verbose = true; break;
      case '--help': case '-h':
        process.stderr.write('usage: node server.js [--port N] [--token-ttl SECONDS] ' +
          '[--refresh-grace SECONDS] [--notify-first] [--stateful] [--fixture PATH] [--watch-stdin] [--verbose]\n');
        process.exit(0);
        break;
      default: fail(`unknown option ${arg}`);
    }
  }
  for (const [key, value] of Object.entries({ port: opts.port, tokenTtl: opts.tokenTtl, refreshGrace: opts.refreshGrace })) {
    if (!Number.isInteger(value) || value < 0) fail(`invalid ${key}: must be a non-negative integer`);
  }
  return opts;
}

function fail(message) {
  process.stderr.write(`peec-peer: ${message}\n`);
  process.exit(2);
}

const opts = parseOptions(process.argv.slice(2), process.env);
const log = (msg) => { if (opts.verbose) process.stderr.write(`peec-peer: ${msg}\n`); };

// ---------------------------------------------------------------- fixture

function loadFixture(file) {
  let data;
  try {
    data = JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch (e) {
    fail(`cannot read fixture ${file}: ${e.message}`);
  }
  const projects = data.projects;
  if (!projects || !Array.isArray(projects.columns) || !Array.isArray(projects.rows)) {
    fail('fixture: "projects" must be a table with "columns" and "rows"');
  }
  const idCol = projects.columns.indexOf('id');
  const statusCol = projects.columns.indexOf('status');
  if (idCol < 0) fail('fixture: the projects table needs an "id" column');
  return {
    projects,
    idCol,
    statusCol,
    projectIds: new Set(projects.rows.map((row) => row[idCol]).filter((id) => typeof id === 'string')),
    brandReports: data.brand_reports || {},
    actions: data.actions || {},
  };
}

const fixture = loadFixture(opts.fixture);

// A table is sent as compact JSON; a string in the fixture is sent verbatim.
const tableText = (table) => (typeof table === 'string' ? table : JSON.stringify(table));

const EMPTY_BRANDS = {
  columns: ['brand_id', 'brand_name', 'is_own', 'visibility', 'share_of_voice', 'sentiment', 'position', 'mention_count'],
  rows: [],
};
const EMPTY_ACTIONS = {
  columns: ['recommendation_id', 'headline', 'rationale', 'topic', 'impact', 'opportunity_score'],
  rows: [],
};

// ---------------------------------------------------------------- state

const stats = {
  registrations: 0,
  authorizations: 0,
  token_requests: {},        // by grant_type, every POST to the token endpoint
  tokens_issued: {},         // by grant_type, successful exchanges only
  token_errors: {},          // by grant_type, refused exchanges
  mcp_requests: 0,           // POST /mcp that passed authentication
  mcp_unauthorized: 0,       // POST /mcp refused with 401
  mcp_methods: {},           // JSON-RPC method -> count
  tool_calls: {},            // tool name -> count
  notifications_sent: 0,     // logging notifications sent ahead of tool results
  sessions_created: 0,       // --stateful: sessions opened by initialize
  sessions_deleted: 0,       // --stateful: sessions ended by the client's DELETE
  unknown_sessions: 0,       // --stateful: requests for a session that is not (or no longer) there
};
const toolCallLog = [];      // {name, arguments}, newest last, bounded
let authorizeMode = 'approve';

const bump = (map, key) => { map[key] = (map[key] || 0) + 1; };
const nowSeconds = () => Math.floor(Date.now() / 1000);
const randomToken = (prefix) => `${prefix}_${crypto.randomBytes(24).toString('base64url')}`;

// ---------------------------------------------------------------- OAuth

const clients = new Map();        // client_id -> client information
const codes = new Map();          // code -> {clientId, challenge, redirectUri, expiresAt}
const accessTokens = new Map();   // token -> {clientId, expiresAt, revoked}
const refreshTokens = new Map();  // token -> {clientId, rotatedAt (ms) | null, revoked}

const clientsStore = {
  getClient: (clientId) => clients.get(clientId),
  registerClient: (client) => {
    clients.set(client.client_id, client);
    stats.registrations++;
    return client;
  },
};

function issueTokens(clientId, grantType) {
  const access = randomToken('at');
  const refresh = randomToken('rt');
  accessTokens.set(access, { clientId, expiresAt: nowSeconds() + opts.tokenTtl, revoked: false });
  refreshTokens.set(refresh, { clientId, rotatedAt: null, revoked: false });
  bump(stats.tokens_issued, grantType);
  return { access_token: access, token_type: 'Bearer', expires_in: opts.tokenTtl, refresh_token: refresh };
}

function refuse(grantType, message) {
  bump(stats.token_errors, grantType);
  return new InvalidGrantError(message);
}

const provider = {
  get clientsStore() { return clientsStore; },

  async authorize(client, params, res) {
    stats.authorizations++;
    const target = new URL(params.redirectUri);
    if (authorizeMode === 'deny') {
      target.searchParams.set('error', 'access_denied');
      target.searchParams.set('error_description', 'The user denied access');
      if (params.state !== undefined) target.searchParams.set('state', params.state);
      res.redirect(302, target.href);
      return;
    }
    const code = randomToken('code');
    codes.set(code, {
      clientId: client.client_id,
      challenge: params.codeChallenge,
      redirectUri: params.redirectUri,
      expiresAt: nowSeconds() + 600,
    });
    target.searchParams.set('code', code);
    if (params.state !== undefined) {
      target.searchParams.set('state', authorizeMode === 'wrong_state' ? `${params.state}x` : params.state);
    }
    res.redirect(302, target.href);
  },

  async challengeForAuthorizationCode(client, code) {
    const entry = codes.get(code);
    if (!entry || entry.clientId !== client.client_id || entry.expiresAt < nowSeconds()) {
      throw refuse('authorization_code', 'Invalid authorization code');
    }
    return entry.challenge;
  },

  async exchangeAuthorizationCode(client, code, _verifier, redirectUri) {
    const entry = codes.get(code);
    if (!entry || entry.clientId !== client.client_id || entry.expiresAt < nowSeconds()) {
      throw refuse('authorization_code', 'Invalid authorization code');
    }
    if (redirectUri !== undefined && redirectUri !== entry.redirectUri) {
      throw refuse('authorization_code', 'redirect_uri does not match the authorization request');
    }
    codes.delete(code);
    return issueTokens(client.client_id, 'authorization_code');
  },

  async exchangeRefreshToken(client, refreshToken) {
    const entry = refreshTokens.get(refreshToken);
    if (!entry || entry.revoked || entry.clientId !== client.client_id) {
      throw refuse('refresh_token', 'Invalid refresh token');
    }
    // Rotation: a used refresh token stays valid only for a short grace period,
    // so that concurrent refreshes with the same token all succeed. With no
    // grace period it is single use, however soon the second request comes.
    if (entry.rotatedAt === null) {
      entry.rotatedAt = Date.now();
    } else if (opts.refreshGrace === 0 || Date.now() - entry.rotatedAt > opts.refreshGrace * 1000) {
      refreshTokens.delete(refreshToken);
      throw refuse('refresh_token', 'Refresh token has already been used');
    }
    return issueTokens(client.client_id, 'refresh_token');
  },

  async verifyAccessToken(token) {
    const entry = accessTokens.get(token);
    if (!entry) throw new InvalidTokenError('Unknown access token');
    if (entry.revoked) throw new InvalidTokenError('Access token has been revoked');
    return { token, clientId: entry.clientId, scopes: [], expiresAt: entry.expiresAt };
  },
};

// ---------------------------------------------------------------- MCP tools

const DATE_RE = /^\d{4}-\d{2}-\d{2}$/;

function parseDay(text) {
  if (!DATE_RE.test(text)) return null;
  const ms = Date.parse(`${text}T00:00:00Z`);
  return Number.isNaN(ms) || new Date(ms).toISOString().slice(0, 10) !== text ? null : ms;
}

const textResult = (text) => ({ content: [{ type: 'text', text }] });
const errorResult = (text) => ({ content: [{ type: 'text', text }], isError: true });

// Every tools/call as received (before validation), including unknown tools.
function recordCall(params) {
  const name = typeof params?.name === 'string' ? params.name : '(none)';
  bump(stats.tool_calls, name);
  toolCallLog.push({ name, arguments: params?.arguments ?? null });
  if (toolCallLog.length > 500) toolCallLog.shift();
}

// Checks project id and window; returns an error result or null.
function checkWindow(args) {
  if (!fixture.projectIds.has(args.project_id)) {
    return errorResult(`Project not found: ${args.project_id}`);
  }
  const start = parseDay(args.start_date);
  const end = parseDay(args.end_date);
  if (start === null || end === null) {
    return errorResult('Dates must be calendar dates in the form YYYY-MM-DD.');
  }
  if (start > end) return errorResult('start_date must not be after end_date.');
  return null;
}

// A window that ends at most three days before today (UTC) gets the current
// figures; an older window gets the previous week's figures.
function isCurrentWindow(endDate) {
  const today = parseDay(new Date().toISOString().slice(0, 10));
  return today - parseDay(endDate) <= 3 * 86400 * 1000;
}

const projectInput = {
  project_id: z.string().describe("Peec project ID (starts with 'or_')."),
  start_date: z.string().describe('Start date in YYYY-MM-DD format.'),
  end_date: z.string().describe('End date in YYYY-MM-DD format.'),
};

function buildMcpServer() {
  const server = new McpServer({ name: 'peec-test-peer', version: '0.1.0' },
    opts.notifyFirst ? { capabilities: { logging: {} } } : undefined);
  if (opts.notifyFirst) {
    // Each tool first sends a logging notification on the request's event
    // stream, so the result is not the first message of the answer.
    const register = server.registerTool.bind(server);
    server.registerTool = (name, config, handler) => register(name, config, async (args, extra) => {
      await extra.sendNotification({
        method: 'notifications/message',
        params: { level: 'info', logger: 'peec-test-peer', data: `running ${name}` },
      });
      stats.notifications_sent++;
      return handler(args, extra);
    });
  }

  server.registerTool('list_projects', {
    title: 'List projects',
    description: 'List the Peec AI projects of the signed-in account as a table with id, name and status. ' +
      'Ended or paused projects are left out unless include_inactive is true.',
    inputSchema: { include_inactive: z.boolean().optional().describe('Include ended or paused projects.') },
    annotations: { readOnlyHint: true, openWorldHint: false },
  }, async (args) => {
    const { columns, rows } = fixture.projects;
    const keep = args.include_inactive === true || fixture.statusCol < 0
      ? rows
      : rows.filter((row) => row[fixture.statusCol] === 'active');
    return textResult(JSON.stringify({ columns, rows: keep }));
  });

  server.registerTool('get_brand_report', {
    title: 'Brand report',
    description: 'Brand visibility, share of voice, sentiment, position and mention count for every tracked brand ' +
      'of a project over a date range. The first row is the project\'s own brand.',
    inputSchema: projectInput,
    annotations: { readOnlyHint: true, openWorldHint: false },
  }, async (args) => {
    const problem = checkWindow(args);
    if (problem) return problem;
    const report = fixture.brandReports[args.project_id];
    const table = report ? report[isCurrentWindow(args.end_date) ? 'current' : 'previous'] : undefined;
    return textResult(tableText(table ?? EMPTY_BRANDS));
  });

  server.registerTool('get_actions', {
    title: 'Recommended actions',
    description: 'Opportunity-scored recommendations for improving the visibility of a project\'s brand ' +
      'on AI search engines over a date range.',
    inputSchema: projectInput,
    annotations: { readOnlyHint: true, openWorldHint: false },
  }, async (args) => {
    const problem = checkWindow(args);
    if (problem) return problem;
    return textResult(tableText(fixture.actions[args.project_id] ?? EMPTY_ACTIONS));
  });

  server.registerTool('create_prompt', {
    title: 'Create tracked prompt',
    description: 'Add a prompt to the tracked prompts of a project.',
    inputSchema: {
      project_id: z.string().describe("Peec project ID (starts with 'or_')."),
      text: z.string().describe('The prompt text to track.'),
    },
    annotations: { readOnlyHint: false, destructiveHint: false, openWorldHint: false },
  }, async (args) => {
    if (!fixture.projectIds.has(args.project_id)) return errorResult(`Project not found: ${args.project_id}`);
    const id = `pr_${crypto.randomBytes(4).toString('hex')}`;
    return textResult(JSON.stringify({ columns: ['id', 'project_id', 'text'], rows: [[id, args.project_id, args.text]] }));
  });

  server.registerTool('delete_prompt', {
    description: 'Delete a tracked prompt from a project.',
    inputSchema: {
      project_id: z.string().describe("Peec project ID (starts with 'or_')."),
      prompt_id: z.string().describe('ID of the prompt to delete.'),
    },
  }, async (args) => {
    if (!fixture.projectIds.has(args.project_id)) return errorResult(`Project not found: ${args.project_id}`);
    return errorResult(`Prompt not found: ${args.prompt_id}`);
  });

  return server;
}

// ---------------------------------------------------------------- HTTP

const app = express();
app.disable('x-powered-by');

if (opts.verbose) {
  // Method, path (no query: it carries state and challenges) and status only.
  app.use((req, res, next) => {
    res.on('finish', () => log(`${req.method} ${req.path} -> ${res.statusCode}`));
    next();
  });
}

function loopbackOnly(req, res, next) {
  const addr = req.socket.remoteAddress || '';
  if (addr === '127.0.0.1' || addr === '::1' || addr === '::ffff:127.0.0.1') return next();
  res.status(403).json({ error: 'forbidden' });
}

// OAuth endpoints under /mcp.
app.use('/mcp/register', clientRegistrationHandler({ clientsStore, rateLimit: false }));
app.use('/mcp/authorize', authorizationHandler({ provider, rateLimit: false }));
app.use('/mcp/token',
  express.urlencoded({ extended: false }),
  (req, res, next) => {
    if (req.method === 'POST') {
      const grant = typeof req.body?.grant_type === 'string' ? req.body.grant_type : '(none)';
      bump(stats.token_requests, grant);
    }
    next();
  },
  tokenHandler({ provider, rateLimit: false }));

// Metadata naming the real endpoint paths (the SDK's router would name root paths).
app.get('/.well-known/oauth-authorization-server', (req, res) => {
  const base = `http://${req.headers.host}`;
  res.json({
    issuer: base,
    authorization_endpoint: `${base}/mcp/authorize`,
    token_endpoint: `${base}/mcp/token`,
    registration_endpoint: `${base}/mcp/register`,
    response_types_supported: ['code'],
    grant_types_supported: ['authorization_code', 'refresh_token'],
    code_challenge_methods_supported: ['S256'],
    token_endpoint_auth_methods_supported: ['none'],
  });
});

// MCP endpoint: Streamable HTTP behind bearer authentication, stateless
// (a new server and transport per request) or, with --stateful, one per session.
const bearer = requireBearerAuth({ verifier: provider });
const sessions = new Map();       // session id -> transport (--stateful)

const countMessages = (req) => {
  for (const message of Array.isArray(req.body) ? req.body : [req.body]) {
    if (message && typeof message.method === 'string') bump(stats.mcp_methods, message.method);
    if (message?.method === 'tools/call') recordCall(message.params);
  }
};

async function handleStateless(req, res) {
  const server = buildMcpServer();
  const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined });
  res.on('close', () => {
    transport.close().catch(() => {});
    server.close().catch(() => {});
  });
  await server.connect(transport);
  await transport.handleRequest(req, res, req.body);
}

async function handleStateful(req, res) {
  const id = req.headers['mcp-session-id'];
  if (id !== undefined) {
    const transport = sessions.get(id);
    if (!transport) {
      stats.unknown_sessions++;
      res.status(404).json({ jsonrpc: '2.0', error: { code: -32001, message: 'Session not found' }, id: null });
      return;
    }
    await transport.handleRequest(req, res, req.body);
    return;
  }
  if (req.method !== 'POST' || req.body?.method !== 'initialize') {
    res.status(400).json({ jsonrpc: '2.0', error: { code: -32000, message: 'Bad Request: No valid session ID provided' }, id: null });
    return;
  }
  const server = buildMcpServer();
  const transport = new StreamableHTTPServerTransport({
    sessionIdGenerator: () => crypto.randomUUID(),
    onsessioninitialized: (sessionId) => { sessions.set(sessionId, transport); stats.sessions_created++; },
  });
  transport.onclose = () => {
    if (transport.sessionId && sessions.delete(transport.sessionId)) stats.sessions_deleted++;
    server.close().catch(() => {});
  };
  await server.connect(transport);
  await transport.handleRequest(req, res, req.body);
}

app.all('/mcp',
  (req, res, next) => {
    if (req.method === 'POST' || (opts.stateful && req.method === 'DELETE')) return next();
    res.status(405).set('Allow', opts.stateful ? 'POST, DELETE' : 'POST')
      .json({ jsonrpc: '2.0', error: { code: -32000, message: 'Method not allowed.' }, id: null });
  },
  (req, res, next) => {
    res.on('finish', () => { if (res.statusCode === 401) stats.mcp_unauthorized++; });
    next();
  },
  bearer,
  express.json({ limit: '1mb' }),
  async (req, res) => {
    stats.mcp_requests++;
    countMessages(req);
    try {
      await (opts.stateful ? handleStateful(req, res) : handleStateless(req, res));
    } catch (e) {
      log(`mcp request failed: ${e?.message ?? e}`);
      if (!res.headersSent) {
        res.status(500).json({ jsonrpc: '2.0', error: { code: -32603, message: 'Internal server error' }, id: null });
      }
    }
  });

// Test controls (no authentication; the peer only listens on loopback).
const test = express.Router();
test.use(loopbackOnly, express.json());

test.post('/revoke', (req, res) => {
  let accessRevoked = 0;
  for (const entry of accessTokens.values()) {
    if (!entry.revoked) { entry.revoked = true; accessRevoked++; }
  }
  let refreshRevoked = 0;
  const withRefresh = req.query.refresh === '1' || req.body?.refresh === true;
  if (withRefresh) {
    for (const entry of refreshTokens.values()) {
      if (!entry.revoked) { entry.revoked = true; refreshRevoked++; }
    }
  }
  res.json({ access_tokens_revoked: accessRevoked, refresh_tokens_revoked: refreshRevoked });
});

test.post('/expire', (req, res) => {
  const past = nowSeconds() - 1;
  let count = 0;
  for (const entry of accessTokens.values()) {
    if (entry.expiresAt > past) { entry.expiresAt = past; count++; }
  }
  res.json({ access_tokens_expired: count });
});

// --stateful: the server forgets every session, as after a restart.
test.post('/drop-sessions', (req, res) => {
  const count = sessions.size;
  sessions.clear();
  res.json({ sessions_dropped: count });
});

test.post('/authorize-mode', (req, res) => {
  const mode = req.body?.mode ?? req.query.mode;
  if (!['approve', 'deny', 'wrong_state'].includes(mode)) {
    res.status(400).json({ error: 'mode must be approve, deny or wrong_state' });
    return;
  }
  authorizeMode = mode;
  res.json({ mode });
});

test.get('/stats', (req, res) => {
  const live = [...accessTokens.values()].filter((e) => !e.revoked && e.expiresAt >= nowSeconds()).length;
  res.json({ ...stats, clients: clients.size, live_access_tokens: live, authorize_mode: authorizeMode,
    live_sessions: sessions.size });
});

test.get('/calls', (req, res) => { res.json(toolCallLog); });

test.post('/reset-stats', (req, res) => {
  for (const key of Object.keys(stats)) {
    stats[key] = typeof stats[key] === 'number' ? 0 : {};
  }
  toolCallLog.length = 0;
  res.json({ ok: true });
});

app.use('/test', test);

app.use((req, res) => { res.status(404).json({ error: 'not_found' }); });

// ---------------------------------------------------------------- start

const httpServer = app.listen(opts.port, '127.0.0.1', () => {
  process.stdout.write(`LISTENING ${httpServer.address().port}\n`);
});
httpServer.on('error', (e) => fail(`cannot listen: ${e.message}`));

function shutdown() {
  httpServer.close(() => process.exit(0));
  httpServer.closeAllConnections?.();
  setTimeout(() => process.exit(0), 1000).unref();
}
process.on('SIGTERM', shutdown);
process.on('SIGINT', shutdown);
if (opts.watchStdin) {
  process.stdin.on('end', shutdown);
  process.stdin.on('error', shutdown);
  process.stdin.resume();
}
