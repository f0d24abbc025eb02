// The SDK's own client calling the reference server's echo tool: prints the seconds that
// argv[3] calls took, after the handshake, as one number.
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');

async function main() {
  const transport = new StdioClientTransport({ command: process.argv[2], args: ['stdio'], stderr: 'ignore' });
  const client = new Client({ name: 'bench', version: '1.0.0' });
  await client.connect(transport);
  const n = Number(process.argv[3]);
  const start = process.hrtime.bigint();
  for (let i = 0; i < n; i++) await client.callTool({ name: 'echo', arguments: { message: 'ping' } });
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  await client.close();
  process.stdout.write(seconds + '\n');
}

main().catch((e) => {
  process.stderr.write(String(e) + '\n');
  process.exit(1);
});
