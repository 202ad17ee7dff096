// The SDK's own TypeScript client making the same calls as the C++ benchmark:
// `node client-bench.mjs MCP_URL COUNT`, bearer token on standard input.
// Prints one line: "median_ms <value>".
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [url, countText] = process.argv.slice(2);
const count = Number(countText || 200);
let token = "";
for await (const chunk of process.stdin) token += chunk;
token = token.trim();

const transport = new StreamableHTTPClientTransport(new URL(url), {
  requestInit: { headers: { Authorization: `Bearer ${token}` } },
});
const client = new Client({ name: "bench", version: "1.0.0" });
await client.connect(transport);

const times = [];
for (let i = 0; i < count; i++) {
  const start = process.hrtime.bigint();
  await client.callTool({ name: "list_projects", arguments: { include_inactive: false } });
  times.push(Number(process.hrtime.bigint() - start) / 1e6);
}
times.sort((a, b) => a - b);
console.log(`median_ms ${times[Math.floor(times.length / 2)].toFixed(3)}`);
await client.close();
