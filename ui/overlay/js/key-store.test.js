'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const nodeCrypto = require('node:crypto');
const { loadScripts, MapStorage, throwingStorage, plain } = require('./test-support/load.js');

// The registry's shape as the key store reads it: ids and legacy keys.
const PROVIDERS = [
  { id: 'soniox', name: 'Soniox', legacyKeyStorage: 'veruro_dodivurire_api_key' },
  { id: 'modulate', name: 'Modulate', legacyKeyStorage: 'veruro_dodivurire_modulate_key' },
  { id: 'deepgram', name: 'Deepgram' },
  { id: 'local', name: 'Local (Parakeet)', server: true },
];

const MODE = 'veruro_dodivurire_key_mode';
const SESSION = 'veruro_dodivurire_session_keys';
const ENCRYPTED = 'veruro_dodivurire_keys_encrypted';
const device = (id) => `veruro_dodivurire_key_${id}`;

function page({ local = new MapStorage(), session = new MapStorage(), crypto = globalThis.crypto } = {}) {
  const window = loadScripts(['key-store.js'], { localStorage: local, sessionStorage: session, crypto });
  return { KeyStore: window.KeyStore, local, session, open: () => new window.KeyStore(PROVIDERS) };
}

function keysOf(store) {
  const out = {};
  for (const { id } of PROVIDERS) if (store.keyFor(id)) out[id] = store.keyFor(id);
  return out;
}

// Decrypts the stored record with node's own crypto, not the store's code.
function decryptRecord(text, passphrase) {
  const record = JSON.parse(text);
  assert.deepEqual(Object.keys(record), ['v', 'salt', 'iv', 'data']);
  const salt = Buffer.from(record.salt, 'base64');
  const iv = Buffer.from(record.iv, 'base64');
  const data = Buffer.from(record.data, 'base64');
  assert.equal(salt.length, 16);
  assert.equal(iv.length, 12);
  const key = nodeCrypto.pbkdf2Sync(Buffer.from(passphrase, 'utf8'), salt, 250000, 32, 'sha256');
  const decipher = nodeCrypto.createDecipheriv('aes-256-gcm', key, iv);
  decipher.setAuthTag(data.subarray(data.length - 16));
  const plainText = Buffer.concat([decipher.update(data.subarray(0, data.length - 16)), decipher.final()]);
  return { keys: JSON.parse(plainText.toString('utf8')), salt: record.salt, iv: record.iv };
}

const ask = (passphrase) => async () => passphrase;

test('loading picks the mode and the keys', async () => {
  const { local: sealedLocal, open: openSealed } = page();
  await openSealed().save({ soniox: 'sealed' }, 'encrypted', ask('pass'));
  const sealed = sealedLocal.getItem(ENCRYPTED);

  const cases = [
    ['fresh store: session', {}, {}, { mode: 'session', locked: false, keys: {} }],
    ['no mode, device key: device', { [device('deepgram')]: 'dg' }, {}, { mode: 'device', locked: false, keys: { deepgram: 'dg' } }],
    [
      'no mode, legacy key: device',
      { veruro_dodivurire_api_key: 'old' },
      {},
      { mode: 'device', locked: false, keys: { soniox: 'old' } },
    ],
    [
      'per-provider key wins over legacy',
      { veruro_dodivurire_modulate_key: 'old', [device('modulate')]: 'new' },
      {},
      { mode: 'device', locked: false, keys: { modulate: 'new' } },
    ],
    ['no mode, only an encrypted record: device', { [ENCRYPTED]: sealed }, {}, { mode: 'device', locked: false, keys: {} }],
    ['stored device, no keys', { [MODE]: 'device' }, {}, { mode: 'device', locked: false, keys: {} }],
    [
      'session record, unknown ids and empty keys left out',
      { [MODE]: 'session', [device('soniox')]: 'stale' },
      { [SESSION]: JSON.stringify({ soniox: 's', deepgram: '', other: 'x', modulate: 5 }) },
      { mode: 'session', locked: false, keys: { soniox: 's' } },
    ],
    ['unreadable session record', { [MODE]: 'session' }, { [SESSION]: '{' }, { mode: 'session', locked: false, keys: {} }],
    ['encrypted with a record: locked', { [MODE]: 'encrypted', [ENCRYPTED]: sealed }, {}, { mode: 'encrypted', locked: true, keys: {} }],
    [
      'encrypted without a record: device',
      { [MODE]: 'encrypted', [device('soniox')]: 'd' },
      {},
      { mode: 'device', locked: false, keys: { soniox: 'd' } },
    ],
    ['unknown stored mode, no keys: session', { [MODE]: 'cloud' }, {}, { mode: 'session', locked: false, keys: {} }],
  ];
  for (const [name, localEntries, sessionEntries, want] of cases) {
    const { open } = page({ local: new MapStorage(localEntries), session: new MapStorage(sessionEntries) });
    const store = open();
    assert.deepEqual({ mode: store.mode, locked: store.locked, keys: keysOf(store) }, want, name);
  }
});

test('a fresh store keeps a typed key out of persistent storage', async () => {
  const { open, local, session } = page();
  const store = open();
  await store.save({ soniox: 'typed' }, store.mode);
  assert.deepEqual(local.entries(), { [MODE]: 'session' });
  assert.deepEqual(JSON.parse(session.getItem(SESSION)), { soniox: 'typed' });
});

test('each save leaves one copy, in the chosen mode', async () => {
  const keys = { soniox: 'sx', deepgram: 'dg', local: 'http://127.0.0.1:9000', unknown: 'u', modulate: '' };
  const kept = { soniox: 'sx', deepgram: 'dg', local: 'http://127.0.0.1:9000' };
  for (const from of ['session', 'device', 'encrypted']) {
    for (const to of ['session', 'device', 'encrypted']) {
      const name = `${from} to ${to}`;
      const { open, local, session } = page();
      const seed = open();
      // A copy in every mode, as older pages could leave behind.
      await seed.save({ modulate: 'enc' }, 'encrypted', ask('old'));
      const sealed = local.getItem(ENCRYPTED);
      local.setItem(device('deepgram'), 'dev');
      local.setItem('veruro_dodivurire_api_key', 'legacy');
      session.setItem(SESSION, JSON.stringify({ soniox: 'ses' }));
      local.setItem(ENCRYPTED, sealed);
      local.setItem(MODE, from);

      const store = open();
      if (from === 'encrypted') assert.equal(await store.unlock('old'), true, name);
      let asked = 0;
      await store.save(keys, to, async () => {
        asked += 1;
        return 'new';
      });
      assert.equal(store.mode, to, name);
      assert.equal(store.locked, false, name);
      assert.deepEqual(keysOf(store), kept, name);
      assert.equal(asked, to === 'encrypted' && from !== 'encrypted' ? 1 : 0, `${name}: passphrase asks`);

      const localLeft = local.entries();
      const sessionLeft = session.entries();
      assert.equal(localLeft[MODE], to, name);
      delete localLeft[MODE];
      if (to === 'session') {
        assert.deepEqual(localLeft, {}, name);
        assert.deepEqual(JSON.parse(sessionLeft[SESSION]), kept, name);
      } else if (to === 'device') {
        assert.deepEqual(sessionLeft, {}, name);
        assert.deepEqual(localLeft, { [device('soniox')]: 'sx', [device('deepgram')]: 'dg', [device('local')]: kept.local }, name);
      } else {
        assert.deepEqual(sessionLeft, {}, name);
        assert.deepEqual(Object.keys(localLeft), [ENCRYPTED], name);
        assert.deepEqual(decryptRecord(localLeft[ENCRYPTED], from === 'encrypted' ? 'old' : 'new').keys, kept, name);
      }
    }
  }
});

test('encrypted saves: salt kept, nonce new, passphrase asked when switching back', async () => {
  const { open, local } = page();
  const store = open();
  await store.save({ soniox: 'one' }, 'encrypted', ask('secret phrase \u00e9'));
  const first = decryptRecord(local.getItem(ENCRYPTED), 'secret phrase \u00e9');
  await store.save({ soniox: 'two' }, 'encrypted', () => assert.fail('no new passphrase is needed'));
  const second = decryptRecord(local.getItem(ENCRYPTED), 'secret phrase \u00e9');
  assert.deepEqual(second.keys, { soniox: 'two' });
  assert.equal(second.salt, first.salt);
  assert.notEqual(second.iv, first.iv);

  await store.save({ soniox: 'three' }, 'device');
  let asked = 0;
  await store.save({ soniox: 'four' }, 'encrypted', async () => {
    asked += 1;
    return 'another';
  });
  assert.equal(asked, 1);
  const third = decryptRecord(local.getItem(ENCRYPTED), 'another');
  assert.notEqual(third.salt, first.salt);
  assert.equal(store.hasEncryptedKeys, true);
});

test('a declined passphrase fails with "cancelled" and changes nothing', async () => {
  const { open, local, session } = page({ local: new MapStorage({ [device('soniox')]: 'kept' }) });
  const store = open();
  for (const declined of [ask(''), ask(null), undefined]) {
    await assert.rejects(store.save({ soniox: 'new' }, 'encrypted', declined), { message: 'cancelled' });
  }
  assert.deepEqual(local.entries(), { [device('soniox')]: 'kept' });
  assert.deepEqual(session.entries(), {});
  assert.equal(store.mode, 'device');
  assert.equal(store.keyFor('soniox'), 'kept');
});

test('unlocking', async () => {
  const { open, local } = page();
  await open().save({ soniox: 'sx', modulate: 'md' }, 'encrypted', ask('right'));
  const sealed = local.getItem(ENCRYPTED);

  const store = open();
  assert.equal(store.locked, true);
  assert.equal(store.keyFor('soniox'), '');
  assert.equal(await store.unlock('wrong'), false);
  assert.equal(store.locked, true, 'a wrong passphrase leaves it locked');
  assert.equal(local.getItem(ENCRYPTED), sealed, 'and the record untouched');
  assert.equal(await store.unlock('right'), true);
  assert.equal(store.locked, false);
  assert.deepEqual(keysOf(store), { soniox: 'sx', modulate: 'md' });
  await store.save(keysOf(store), 'encrypted', () => assert.fail('the unlock kept the derived key'));
  assert.equal(decryptRecord(local.getItem(ENCRYPTED), 'right').salt, JSON.parse(sealed).salt);

  const record = JSON.parse(sealed);
  const tampered = Buffer.from(record.data, 'base64');
  tampered[0] ^= 1;
  const damaged = [
    ['absent', null],
    ['not JSON', '{'],
    ['JSON null', 'null'],
    ['another version', JSON.stringify({ ...record, v: 2 })],
    ['salt not Base64', JSON.stringify({ ...record, salt: '***' })],
    ['short nonce', JSON.stringify({ ...record, iv: 'AAAA' })],
    ['data missing', JSON.stringify({ v: 1, salt: record.salt, iv: record.iv })],
    ['data changed', JSON.stringify({ ...record, data: tampered.toString('base64') })],
  ];
  for (const [name, text] of damaged) {
    const local2 = new MapStorage({ [MODE]: 'encrypted' });
    if (text !== null) local2.setItem(ENCRYPTED, text);
    const broken = page({ local: local2 }).open();
    assert.equal(await broken.unlock('right'), false, name);
  }
});

test('a legacy key moves to its own storage key at the next save', async () => {
  const { open, local } = page({ local: new MapStorage({ veruro_dodivurire_api_key: 'old-sx' }) });
  const store = open();
  assert.equal(store.keyFor('soniox'), 'old-sx');
  await store.save(keysOf(store), 'device');
  assert.deepEqual(local.entries(), { [device('soniox')]: 'old-sx', [MODE]: 'device' });
});

test('session keys are gone in a new session', async () => {
  const local = new MapStorage({ [device('soniox')]: 'dev' });
  const first = page({ local });
  await first.open().save({ soniox: 's' }, 'session');
  assert.equal(local.getItem(device('soniox')), null, 'the device copy is removed');
  const next = page({ local, session: new MapStorage() }).open();
  assert.equal(next.mode, 'session');
  assert.deepEqual(keysOf(next), {});
});

test('erase forgets everything and starts over in device mode', async () => {
  const { open, local, session } = page();
  const store = open();
  await store.save({ soniox: 's' }, 'encrypted', ask('p'));
  local.setItem(device('deepgram'), 'x');
  session.setItem(SESSION, '{}');
  store.erase();
  assert.deepEqual(local.entries(), { [MODE]: 'device' });
  assert.deepEqual(session.entries(), {});
  assert.deepEqual([store.mode, store.locked, store.keyFor('soniox')], ['device', false, '']);
  let asked = 0;
  await store.save({ soniox: 's' }, 'encrypted', async () => {
    asked += 1;
    return 'q';
  });
  assert.equal(asked, 1, 'the derived key is forgotten');
});

test('storage that throws counts as nothing stored', async () => {
  const { open, KeyStore } = page({ local: throwingStorage, session: throwingStorage });
  const store = open();
  assert.equal(store.mode, 'session');
  assert.equal(store.hasEncryptedKeys, false);
  await store.save({ soniox: 'x' }, 'device');
  assert.equal(store.keyFor('soniox'), 'x', 'kept for the page');
  await store.save({ soniox: 'y' }, 'encrypted', ask('p'));
  assert.equal(await store.unlock('p'), false, 'nothing was stored to unlock');
  store.erase();
  assert.equal(KeyStore.cryptoAvailable, true);
});

test('without web cryptography the encrypted mode cannot be used', async () => {
  const { open, KeyStore, local } = page({ crypto: null, local: new MapStorage({ [device('soniox')]: 'kept' }) });
  assert.equal(KeyStore.cryptoAvailable, false);
  const store = open();
  await assert.rejects(store.save({ soniox: 'x' }, 'encrypted', ask('p')), /secure page/);
  assert.equal(local.getItem(device('soniox')), 'kept');
  local.setItem(ENCRYPTED, JSON.stringify({ v: 1, salt: 'AAAAAAAAAAAAAAAAAAAAAA==', iv: 'AAAAAAAAAAAAAAAA', data: 'AAAA' }));
  assert.equal(await store.unlock('p'), false);
  await assert.rejects(store.save({}, 'cloud'), /Choose where to keep the keys/);
  assert.deepEqual(plain(keysOf(store)), { soniox: 'kept' });
});
