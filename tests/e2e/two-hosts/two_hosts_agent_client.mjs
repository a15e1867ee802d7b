// An agent of one lab host: `vexa mcp` in that host spoken to by the MCP SDK's client.
import assert from 'node:assert/strict';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

// Long enough for a tool that waits on a panel or a connection.
export const patient = { timeout: 200_000 };

export async function startAgent({ labScript, lab, host, tool }, name) {
  const client = new Client({ name, version: '1.0.0' });
  await client.connect(new StdioClientTransport({ command: labScript, args: ['exec', lab, host, tool, 'mcp'],
    env: process.env, stderr: 'ignore' }));
  return client;
}

export const textOf = (result) => result.content.map((item) => item.text ?? '').join('');

// The tool's JSON answer; a failure fails the test with its text.
export async function call(agent, name, args = {}) {
  const result = await agent.callTool({ name, arguments: args }, undefined, patient);
  assert.notEqual(result.isError, true, `${name}: ${textOf(result)}`);
  return JSON.parse(textOf(result));
}
