'use strict';
// An MCP client built on the official SDK starts harlowmere-mcp over stdio,
// lists its tools and calls each one, as an assistant would.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');

const root = path.resolve(__dirname, '..', '..');
const binary = process.env.HARLOWMERE_MCP_BIN || path.join(root, 'build', 'bin', 'harlowmere-mcp');

let library;
let client;

function writeMeeting(name, meeting) {
  const file = path.join(library, name);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, JSON.stringify({ format: 'harlow-transcript', ...meeting }));
}

function textOf(result) {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  return result.content[0].text;
}

before(async () => {
  assert.ok(fs.existsSync(binary), `build harlowmere-mcp first (looked for ${binary})`);
  library = fs.mkdtempSync(path.join(os.tmpdir(), 'harlowmere-mcp-client-'));
  writeMeeting('2023/roadmap.json', {
    name: 'Roadmap review',
    timelineStart: 1700000000000,
    roster: ['Ann'],
    entries: [
      { name: 'Ann', text: 'The roadmap for the winter release is ready.' },
      { speaker: '2', text: 'Budget numbers are still missing.' },
    ],
    summary: { text: 'Roadmap agreed; budget open.' },
  });
  writeMeeting('standup.json', {
    name: 'Standup',
    timelineStart: 1600000000000,
    entries: [{ name: 'Bob', text: 'Nothing new from me.' }],
  });
  fs.writeFileSync(path.join(library, 'broken.json'), '{"format":');

  client = new Client({ name: 'harlowmere-test', version: '1.0.0' });
  await client.connect(new StdioClientTransport({ command: binary, args: ['--folder', library], stderr: 'pipe' }));
});

after(async () => {
  if (client) await client.close();
  if (library) fs.rmSync(library, { recursive: true, force: true });
});

test('the server introduces itself', () => {
  assert.deepEqual(client.getServerVersion(), { name: 'harlowmere', version: '0.1.0' });
  assert.deepEqual(client.getServerCapabilities(), { tools: {} });
  assert.match(client.getInstructions(), /^Read-only access to the user's saved Harlowmere meeting transcripts\./);
});

test('it lists the four tools', async () => {
  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name), ['list_meetings', 'search_meetings', 'get_transcript', 'get_summary']);
  assert.deepEqual(tools[1].inputSchema.required, ['query']);
});

test('list_meetings lists newest first', async () => {
  const text = textOf(await client.callTool({ name: 'list_meetings', arguments: {} }));
  assert.equal(
    text,
    '2023/roadmap.json | Roadmap review | 2023-11-14 | Ann | 2 bubbles\n' +
      'standup.json | Standup | 2020-09-13 | Bob | 1 bubbles',
  );
});

test('search_meetings finds the passage', async () => {
  const result = await client.callTool({ name: 'search_meetings', arguments: { query: 'budget', limit: 1 } });
  assert.equal(result.isError, undefined);
  assert.equal(
    textOf(result),
    '== Roadmap review (2023-11-14) id: 2023/roadmap.json\n[Summary] Roadmap agreed; budget open.',
  );
  const empty = await client.callTool({ name: 'search_meetings', arguments: { query: '   ' } });
  assert.equal(empty.isError, true);
  assert.equal(textOf(empty), 'Give some words to look for as "query".');
});

test('get_transcript reads a meeting', async () => {
  const text = textOf(await client.callTool({ name: 'get_transcript', arguments: { id: '2023/roadmap.json' } }));
  assert.equal(
    text,
    'Roadmap review (2023-11-14)\nPeople: Ann\n\n' +
      '[Ann] The roadmap for the winter release is ready.\n[Voice 2] Budget numbers are still missing.\n',
  );
});

test('get_summary reads the summary or says there is none', async () => {
  assert.equal(
    textOf(await client.callTool({ name: 'get_summary', arguments: { id: '2023/roadmap.json' } })),
    'Roadmap review (2023-11-14)\n\nRoadmap agreed; budget open.',
  );
  assert.equal(
    textOf(await client.callTool({ name: 'get_summary', arguments: { id: 'standup.json' } })),
    'Standup has no saved summary.',
  );
  const missing = await client.callTool({ name: 'get_summary', arguments: { id: 'STANDUP.json' } });
  assert.equal(missing.isError, true);
  assert.equal(textOf(missing), 'No meeting has the id "STANDUP.json". Use list_meetings.');
});

test('a ping is answered', async () => {
  assert.deepEqual(await client.ping(), {});
});
