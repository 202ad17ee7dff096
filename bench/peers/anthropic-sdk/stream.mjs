#!/usr/bin/env node
// Streams one reply with the official Anthropic TypeScript SDK and prints its
// text as it arrives, as `vantorel ask` does: the peer it is measured against.
//
//   node stream.mjs BASE_URL PROMPT
//
// BASE_URL is the loopback server's origin (the SDK appends /v1/messages).

import Anthropic from '@anthropic-ai/sdk';

const [baseURL, prompt] = process.argv.slice(2);
if (!baseURL || !prompt) {
  process.stderr.write('usage: node stream.mjs BASE_URL PROMPT\n');
  process.exit(2);
}

// The loopback server ignores the key; the SDK wants one to be set.
const client = new Anthropic({ apiKey: 'loopback', baseURL, maxRetries: 0 });
const stream = client.messages.stream({
  model: 'claude-sonnet-4-6',
  max_tokens: 2048,
  system: 'You are a helpful assistant.',
  messages: [{ role: 'user', content: prompt }],
});
stream.on('text', (text) => process.stdout.write(text));
try {
  await stream.finalMessage();
  process.stdout.write('\n');
} catch (error) {
  process.stderr.write(`${error.message}\n`);
  process.exitCode = 1;
}
