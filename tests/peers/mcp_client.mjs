// Drives the MCP endpoint with the protocol's own client library and prints
// what it got as one JSON object. Arguments: the endpoint URL, a read token,
// a write token, then calls as JSON [name, arguments] pairs.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [url, readToken, writeToken, ...calls] = process.argv.slice(2);

async function connect(token) {
  const client = new Client({ name: "kr-test", version: "1.0.0" });
  const transport = new StreamableHTTPClientTransport(new URL(url), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  await client.connect(transport);
  return client;
}

const out = {};
try {
  const reader = await connect(readToken);
  out.serverInfo = reader.getServerVersion();
  out.instructions = reader.getInstructions() ?? null;
  out.readTools = (await reader.listTools()).tools.map((t) => t.name);
  out.calls = [];
  for (const c of calls) {
    const [name, args] = JSON.parse(c);
    const r = await reader.callTool({ name, arguments: args });
    out.calls.push({ text: r.content.map((x) => x.text).join(""), isError: r.isError ?? false });
  }
  await reader.close();
  const writer = await connect(writeToken);
  out.writeTools = (await writer.listTools()).tools.map((t) => t.name);
  await writer.close();
} catch (e) {
  out.failure = String(e && e.message ? e.message : e);
}
process.stdout.write(JSON.stringify(out));
