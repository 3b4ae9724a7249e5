'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { loadScripts, MapStorage, throwingStorage, plain } = require('./test-support/load.js');

const KEY = 'veruro_dodivurire_corrections';

function page(stored) {
  const localStorage = new MapStorage(stored === undefined ? {} : { [KEY]: stored });
  const window = loadScripts(['corrections.js'], { localStorage });
  return { Corrections: window.Corrections, localStorage };
}

test('em dashes become hyphens by position', () => {
  const { Corrections } = page();
  const cases = [
    ['cut off at the end', 'So\u2014', 'So-'],
    ['spaces before the end count with the dash', 'So \u2014 ', 'So-'],
    ['end of a line', 'line\u2014\nnext', 'line-\nnext'],
    ['end of a CRLF line', 'line \u2014\r\nnext', 'line-\r\nnext'],
    ['very start', '\u2014 start', '- start'],
    ['after a word, before spaced text', 'So\u2014 And then', 'So- And then'],
    ['between words', 'thing\u2014and', 'thing - and'],
    ['spaced between words', 'thing \u2014 and', 'thing - and'],
    ['horizontal bar and two-em dash', 'a\u2015b\u2e3ac\u2e3bd', 'a - b - c - d'],
    ['spaced en dash', 'a \u2013 b', 'a - b'],
    ['en dash in a range', '2023\u201326', '2023-26'],
    ['line breaks left alone', 'one\ntwo', 'one\ntwo'],
  ];
  for (const [name, input, want] of cases) {
    assert.equal(Corrections.clean(input), want, name);
    assert.equal(Corrections.apply(input), want, `${name} (apply)`);
  }
});

test('a correction replaces whole words only, keeping shouted words shouted', () => {
  const { Corrections } = page();
  assert.equal(Corrections.add('creation', 'Creatio'), true);
  assert.equal(Corrections.add('two words', 'Pair'), true);
  assert.equal(Corrections.add('C++', 'cpp'), true);
  assert.equal(Corrections.add('cost', '$&x$1'), true);
  const cases = [
    ['every case', 'Creation, creation and CREATION', 'Creatio, Creatio and CREATIO'],
    ['longer word', 'creations', 'creations'],
    ['hyphenated', 're-creation', 're-creation'],
    ['accented letter before', '\u00e9creation', '\u00e9creation'],
    ['decomposed accent before', 'e\u0301creation', 'e\u0301creation'],
    ['apostrophes around', "creation's 'creation \u2019creation", "creation's 'creation \u2019creation"],
    ['digit after', 'creation2', 'creation2'],
    ['adjacent matches', 'creation creation,creation', 'Creatio Creatio,Creatio'],
    ['phrase across a line break', 'two\nwords and two  words', 'Pair and Pair'],
    ['special characters', 'c++ and C++, not c++x', 'cpp and CPP, not c++x'],
    ['replacement taken literally', 'the cost', 'the $&x$1'],
    ['dash cleaned first', 'creation\u2014done', 'Creatio - done'],
  ];
  for (const [name, input, want] of cases) assert.equal(Corrections.apply(input), want, name);
});

test('corrections apply in list order and skip switched-off entries', () => {
  const { Corrections } = page();
  Corrections.add('alpha', 'beta');
  Corrections.add('beta', 'gamma');
  assert.equal(Corrections.apply('alpha'), 'gamma');
  Corrections.setEnabled(1, false);
  assert.equal(Corrections.apply('alpha'), 'beta');
});

test('editing the list', () => {
  const { Corrections, localStorage } = page();
  let calls = 0;
  Corrections.subscribe(() => {
    throw new Error('a broken listener');
  });
  Corrections.subscribe(() => {
    calls += 1;
  });
  assert.equal(Corrections.add('  ', 'x'), false, 'empty from');
  assert.equal(Corrections.add('x', ' '), false, 'empty to');
  assert.equal(Corrections.add(' same ', 'same'), false, 'from equal to to');
  assert.equal(calls, 0);

  assert.equal(Corrections.add(' Croatia ', ' Creatio '), true);
  Corrections.setEnabled(0, false);
  assert.equal(Corrections.has('croatia', 'Creatio'), false, 'switched off');
  assert.equal(Corrections.add('CROATIA', 'Creatio'), true, 'same from updates and switches on');
  assert.deepEqual(plain(Corrections.all()), [{ from: 'Croatia', to: 'Creatio', on: true }]);
  assert.equal(Corrections.has(' croatia ', 'Creatio '), true);
  assert.equal(Corrections.has('croatia', 'creatio'), false, 'to must match exactly');

  assert.equal(Corrections.addMany(['Creation', 'croatia', '', 'Creatio'], 'Creatio'), 2);
  assert.deepEqual(
    plain(Corrections.all()).map((e) => e.from),
    ['Croatia', 'Creation'],
  );
  Corrections.remove(5);
  Corrections.remove(-1);
  Corrections.setEnabled(2, false);
  assert.equal(Corrections.all().length, 2, 'out of range ignored');
  Corrections.remove(0);
  assert.deepEqual(JSON.parse(localStorage.getItem(KEY)), [{ from: 'Creation', to: 'Creatio', on: true }]);
  assert.equal(calls, 5, 'every change tells the listeners, despite the broken one');

  Corrections.replaceAll([{ from: ' a ', to: ' b ', on: false }, { from: 'c', to: '' }, { from: 1, to: 'x' }, null]);
  assert.deepEqual(plain(Corrections.all()), [{ from: 'a', to: 'b', on: false }]);
  const copy = Corrections.all();
  copy[0].to = 'changed';
  assert.equal(Corrections.all()[0].to, 'b', 'all() gives copies');
});

test('the stored list is read leniently', () => {
  const cases = [
    ['unreadable', '{not json', []],
    ['not a list', '{"from":"a","to":"b"}', []],
    [
      'bad entries dropped',
      JSON.stringify([{ from: 'a', to: 'b' }, { from: ' ', to: 'x' }, 'a', { from: 'c' }, { from: 'd', to: 'e', on: false }]),
      [
        { from: 'a', to: 'b', on: true },
        { from: 'd', to: 'e', on: false },
      ],
    ],
  ];
  for (const [name, stored, want] of cases) assert.deepEqual(plain(page(stored).Corrections.all()), want, name);
});

test('a storage that throws leaves the list working for the page', () => {
  const window = loadScripts(['corrections.js'], { localStorage: throwingStorage });
  assert.equal(window.Corrections.add('teh', 'the'), true);
  assert.equal(window.Corrections.apply('teh end'), 'the end');
  const bare = loadScripts(['corrections.js'], {
    get localStorage() {
      throw new Error('SecurityError');
    },
  });
  assert.equal(bare.Corrections.add('teh', 'the'), true);
});

test('reading an import', () => {
  const { Corrections } = page();
  const cases = [
    ['empty', '  \n ', [], 0],
    [
      'lines with header, arrow, comment and several targets',
      'heard as,write as\na -> b\n# a comment\nx,y,z',
      [
        ['a', 'b'],
        ['x', 'y, z'],
      ],
      0,
    ],
    ['BOM and CRLF', '\uFEFFFrom\tTo\r\nfoo => bar\r\n\r\nbaz \u2192 qux\r\n', [['foo', 'bar'], ['baz', 'qux']], 0],
    ['header only on the first line', 'a,b\nfrom,to', [['a', 'b'], ['from', 'to']], 0],
    ['quoted CSV fields', '"heard as","write as"\r\n"Smith, J","J. ""Jo"" Smith"\r\n', [['Smith, J', 'J. "Jo" Smith']], 0],
    ['first arrow splits', 'a -> b -> c', [['a', 'b -> c']], 0],
    ['bad lines skipped', 'lonely\nsame,same\n -> b\nok,fine', [['ok', 'fine']], 3],
    ['JSON list', '[{"from":"a","to":"b","on":false},{"from":"c","to":"c"},{"from":"d"}]', [['a', 'b', false]], 2],
    ['JSON object', '{"format":"harlowmere-corrections","corrections":[{"from":" a ","to":"b"}]}', [['a', 'b']], 0],
    ['JSON object without corrections', '{"entries":[]}', [], 1],
    ['looks like JSON but is not', '[a] -> b', [['[a]', 'b']], 0],
  ];
  for (const [name, text, want, skipped] of cases) {
    const result = plain(Corrections.parseImport(text));
    const entries = want.map(([from, to, on = true]) => ({ from, to, on }));
    assert.deepEqual(result, { entries, skipped }, name);
  }
  assert.deepEqual(plain(Corrections.all()), [], 'parsing changes nothing');
});

test('bringing an import in', () => {
  const { Corrections, localStorage } = page();
  Corrections.add('keep', 'same');
  Corrections.add('change', 'old');
  Corrections.add('flip', 'x');
  const parsed = Corrections.parseImport(
    JSON.stringify([
      { from: 'KEEP', to: 'same' },
      { from: 'change', to: 'new' },
      { from: 'flip', to: 'x', on: false },
      { from: 'fresh', to: 'one' },
      { bad: true },
    ]),
  );
  let writes = 0;
  const setItem = localStorage.setItem.bind(localStorage);
  localStorage.setItem = (key, value) => {
    writes += 1;
    setItem(key, value);
  };
  assert.deepEqual(plain(Corrections.importEntries(parsed)), { added: 1, updated: 2, unchanged: 1, skipped: 1 });
  assert.equal(writes, 1, 'stored once');
  assert.deepEqual(plain(Corrections.all()), [
    { from: 'keep', to: 'same', on: true },
    { from: 'change', to: 'new', on: true },
    { from: 'flip', to: 'x', on: false },
    { from: 'fresh', to: 'one', on: true },
  ]);
  const counts = Corrections.importEntries(Corrections.parseImport('a,b'), 'replace');
  assert.deepEqual(plain(counts), { added: 1, updated: 0, unchanged: 0, skipped: 0 });
  assert.deepEqual(plain(Corrections.all()), [{ from: 'a', to: 'b', on: true }]);
});

test('exports', () => {
  const { Corrections } = page();
  Corrections.add('Smith, J', 'J. "Jo" Smith');
  Corrections.add('off', 'gone');
  Corrections.setEnabled(1, false);
  Corrections.add('a', 'b');

  assert.equal(Corrections.exportCsv(), '"heard as","write as"\r\n"Smith, J","J. ""Jo"" Smith"\r\n"a","b"\r\n');

  const json = Corrections.exportJson();
  const file = JSON.parse(json);
  assert.deepEqual(Object.keys(file), ['format', 'version', 'exportedAt', 'corrections']);
  assert.equal(file.format, 'harlowmere-corrections');
  assert.equal(file.version, 1);
  assert.ok(!Number.isNaN(Date.parse(file.exportedAt)) && file.exportedAt.endsWith('Z'));
  assert.ok(json.includes('\n  "version": 1'), 'indented by two spaces');

  const before = plain(Corrections.all());
  Corrections.replaceAll([{ from: 'other', to: 'thing' }]);
  Corrections.importEntries(Corrections.parseImport(json), 'replace');
  assert.deepEqual(plain(Corrections.all()), before, 'export then import restores the list');
});
