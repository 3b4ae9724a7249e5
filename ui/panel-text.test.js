'use strict';

// The panel's pure pieces: shell quoting, the assistant texts, the system
// name, the progress bar and the report.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const PanelText = require('./panel-text.js');

test('a quoted word comes back unchanged through a shell', () => {
  for (const word of ["it's", "''", 'a!!b', '$(date)', '`x`', 'back\\slash', '-n', 'tab\there', 'line\nbreak', 'é ü']) {
    const out = execFileSync('/bin/sh', ['-c', `printf %s ${PanelText.shellQuote(word)}`], { encoding: 'utf8' });
    assert.equal(out, word);
  }
});

test('the assistant texts name the server harlowmere', () => {
  assert.equal(
    PanelText.claudeCommand('/opt/hm/harlowmere-mcp', '/home/me/Calls'),
    "claude mcp add harlowmere -- '/opt/hm/harlowmere-mcp' --folder '/home/me/Calls'"
  );
  const config = PanelText.desktopConfig('/opt/hm/harlowmere-mcp', 'C:"x"');
  assert.deepEqual(JSON.parse(config), {
    mcpServers: { harlowmere: { command: '/opt/hm/harlowmere-mcp', args: ['--folder', 'C:"x"'] } },
  });
  assert.equal(config.split('\n')[1], '  "mcpServers": {');
});

test('the system name: a bare version is a Linux version, anything else is shown as given', () => {
  const cases = [
    ['14.5', 'Linux 14.5'],
    ['12', 'Linux 12'],
    ['', 'Linux ?'],
    [null, 'Linux ?'],
    ['Debian GNU/Linux 12 (bookworm)', 'Debian GNU/Linux 12 (bookworm)'],
    ['14.5 beta', '14.5 beta'],
  ];
  for (const [os, want] of cases) assert.equal(PanelText.osName(os), want, String(os));
  assert.equal(
    PanelText.macLine({ os: '14.5', chip: '', arch: 'aarch64', memoryGb: 16, freeDiskGb: 0 }),
    'Linux 14.5, aarch64, 16 GB of memory, 0 GB free on the disk.'
  );
});

test('the progress bar uses the default step count when none is reported', () => {
  const cases = [
    [{ index: 3, of: 9 }, 9, 33],
    [{ index: 2, of: 0 }, 5, 40],
    [{ index: 2 }, 6, 33],
    [{ index: 0, of: 6 }, 6, 0],
    [{ index: 12, of: 9 }, 9, 100],
  ];
  for (const [slot, steps, want] of cases) assert.equal(PanelText.progressPercent(slot, steps), want, JSON.stringify(slot));
});

test('the report marks each record in record order', () => {
  const text = PanelText.reportText(
    [
      { key: 'chrome', state: '', text: 'Open the page.' },
      { key: 'finish', state: '', text: 'Done.' },
      { key: 'mac', state: 'pass', text: 'Fine.' },
      { key: 'services', state: 'fail', text: 'Down.' },
      { key: 'engine', state: 'busy', text: 'Installing.' },
      { key: 'phonon', state: 'warn', text: 'Not installed.' },
    ],
    { version: '0.1.0', services: { port: 8781 } },
    new Date(Date.UTC(2026, 2, 2, 9, 0, 0, 7))
  );
  assert.equal(
    text,
    [
      'Harlowmere Local setup report',
      'App 0.1.0, port 8781',
      'When: 2026-03-02T09:00:00.007Z',
      '',
      '-    Chrome: Open the page.',
      '-    finish: Done.',
      'OK   Your computer: Fine.',
      'FAIL Services: Down.',
      '...  Parakeet: Installing.',
      'WARN Phonon: Not installed.',
    ].join('\n')
  );
  assert.match(PanelText.reportText([], null, new Date(0)), /^Harlowmere Local setup report\nApp \?, port \?\n/);
});

test('the lead names the launcher only where the shell says no tray shows the icon', () => {
  const tray = 'You can open this window again from the tray icon.';
  for (const place of ['tray', 'waiting', undefined, null]) assert.equal(PanelText.leadWhere(place, tray), tray, String(place));
  assert.match(PanelText.leadWhere('launcher', tray), /from the application\u2019s menu in your desktop\u2019s launcher/);
});
