// The SDK's own client against our server: started as a child over standard streams, it
// lists the tools and calls each kind, then prints what it saw as one JSON line.
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');
const { LoggingMessageNotificationSchema } = require('@modelcontextprotocol/sdk/types.js');

async function main() {
  const transport = new StdioClientTransport({ command: process.argv[2], args: process.argv.slice(3), stderr: 'ignore' });
  const client = new Client({ name: 'sdk-client', version: '1.0.0' });
  const logged = [];
  client.setNotificationHandler(LoggingMessageNotificationSchema, (n) => logged.push(n.params.data));
  await client.connect(transport);
  const out = {
    server: client.getServerVersion(),
    tools: (await client.listTools()).tools.map((t) => t.name).sort(),
    echo: await client.callTool({ name: 'echo', arguments: { message: 'hello' } }),
    fail: await client.callTool({ name: 'fail', arguments: { message: 'no' } }),
  };
  try {
    await client.callTool({ name: 'broken', arguments: {} });
    out.broken = 'no error';
  } catch (e) {
    out.broken = { code: e.code, message: e.message };
  }
  try {
    await client.callTool({ name: 'missing', arguments: {} });
    out.missing = 'no error';
  } catch (e) {
    out.missing = { code: e.code, message: e.message };
  }
  out.notify = await client.callTool({ name: 'notify', arguments: { message: 'note' } });
  await client.ping();
  out.logged = logged;
  await client.close();
  process.stdout.write(JSON.stringify(out) + '\n');
}

main().catch((e) => {
  process.stderr.write(String(e && e.stack || e) + '\n');
  process.exit(1);
});
