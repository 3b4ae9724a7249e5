'use strict';

// The user's API keys for the speech providers, kept between visits in one of
// three modes: this session only, on this device, or encrypted with a
// passphrase that is never stored and is typed once per session to unlock.
const KeyStore = (() => {
  const MODE_KEY = 'veruro_dodivurire_key_mode';
  const DEVICE_PREFIX = 'veruro_dodivurire_key_';
  const SESSION_KEY = 'veruro_dodivurire_session_keys';
  const ENCRYPTED_KEY = 'veruro_dodivurire_keys_encrypted';
  const MODES = ['session', 'device', 'encrypted'];
  const PBKDF2_ITERATIONS = 250000;
  const SALT_BYTES = 16;
  const NONCE_BYTES = 12;

  // Storage that throws (private windows, blocked site data) counts as
  // nothing stored: reads give null, writes and removals are skipped.
  function area(name) {
    try {
      return window[name] || null;
    } catch (_) {
      return null;
    }
  }
  function read(name, key) {
    try {
      return area(name).getItem(key);
    } catch (_) {
      return null;
    }
  }
  function write(name, key, value) {
    try {
      area(name).setItem(key, value);
    } catch (_) {
      // Skipped: the value then lasts for this page only.
    }
  }
  function drop(name, key) {
    try {
      area(name).removeItem(key);
    } catch (_) {
      // Nothing stored there, or nothing can be.
    }
  }

  function subtle() {
    try {
      return (window.crypto && window.crypto.subtle) || null;
    } catch (_) {
      return null;
    }
  }

  function toBase64(bytes) {
    let binary = '';
    for (let i = 0; i < bytes.length; i += 0x8000) {
      binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(binary);
  }

  // Throws on text that is not standard Base64.
  function fromBase64(text) {
    if (typeof text !== 'string' || !/^[A-Za-z0-9+/]*={0,2}$/.test(text)) throw new Error('not Base64');
    const binary = atob(text);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
    return bytes;
  }

  function randomBytes(n) {
    return window.crypto.getRandomValues(new Uint8Array(n));
  }

  async function deriveKey(passphrase, salt) {
    const api = subtle();
    const base = await api.importKey('raw', new TextEncoder().encode(passphrase), 'PBKDF2', false, ['deriveKey']);
    return api.deriveKey(
      { name: 'PBKDF2', salt, iterations: PBKDF2_ITERATIONS, hash: 'SHA-256' },
      base,
      { name: 'AES-GCM', length: 256 },
      false,
      ['encrypt', 'decrypt'],
    );
  }

  class KeyStore {
    // `providers`: the provider registry; only its ids are ever kept.
    constructor(providers) {
      this._providers = Array.isArray(providers) ? providers.filter((p) => p && typeof p.id === 'string') : [];
      this._ids = new Set(this._providers.map((p) => p.id));
      this._keys = Object.create(null);
      this._derived = null; // {key, salt} after an unlock or a save with a new passphrase
      this._locked = false;
      this._mode = 'device';
      this._load();
    }

    static get cryptoAvailable() {
      const api = subtle();
      let secure = true;
      try {
        secure = window.isSecureContext !== false;
      } catch (_) {
        secure = false;
      }
      return Boolean(secure && api && typeof api.deriveKey === 'function' && window.crypto.getRandomValues);
    }

    get mode() {
      return this._mode;
    }

    get locked() {
      return this._locked;
    }

    get hasEncryptedKeys() {
      return read('localStorage', ENCRYPTED_KEY) !== null;
    }

    keyFor(id) {
      return Object.prototype.hasOwnProperty.call(this._keys, id) ? this._keys[id] : '';
    }

    // Known providers with a non-empty key only.
    _filter(record) {
      const keys = Object.create(null);
      if (!record || typeof record !== 'object') return keys;
      for (const id of this._ids) {
        const value = Object.prototype.hasOwnProperty.call(record, id) ? record[id] : undefined;
        if (typeof value === 'string' && value !== '') keys[id] = value;
      }
      return keys;
    }

    _deviceKeys() {
      const keys = Object.create(null);
      for (const p of this._providers) {
        let value = read('localStorage', DEVICE_PREFIX + p.id);
        if (!value && p.legacyKeyStorage) value = read('localStorage', p.legacyKeyStorage);
        if (value) keys[p.id] = value;
      }
      return keys;
    }

    _sessionKeys() {
      try {
        return this._filter(JSON.parse(read('sessionStorage', SESSION_KEY)));
      } catch (_) {
        return Object.create(null);
      }
    }

    _load() {
      const stored = read('localStorage', MODE_KEY);
      if (stored === 'session') {
        this._mode = 'session';
        this._keys = this._sessionKeys();
        return;
      }
      if (stored === 'encrypted' && this.hasEncryptedKeys) {
        this._mode = 'encrypted';
        this._locked = true;
        return;
      }
      const device = this._deviceKeys();
      // A fresh store keeps a typed key out of persistent storage until the
      // user chooses "on this device"; one with no stored mode but stored
      // keys is an older device-mode store and stays readable.
      const fresh =
        !MODES.includes(stored) &&
        Object.keys(device).length === 0 &&
        Object.keys(this._sessionKeys()).length === 0 &&
        !this.hasEncryptedKeys;
      this._mode = fresh ? 'session' : 'device';
      this._keys = device;
    }

    _removeEverything() {
      for (const p of this._providers) {
        drop('localStorage', DEVICE_PREFIX + p.id);
        if (p.legacyKeyStorage) drop('localStorage', p.legacyKeyStorage);
      }
      drop('localStorage', ENCRYPTED_KEY);
      drop('sessionStorage', SESSION_KEY);
    }

    // True when the passphrase opens the encrypted record; false for a wrong
    // passphrase and for a missing, unreadable or damaged record.
    async unlock(passphrase) {
      let record;
      let salt;
      let iv;
      let data;
      try {
        record = JSON.parse(read('localStorage', ENCRYPTED_KEY));
        if (!record || record.v !== 1) return false;
        salt = fromBase64(record.salt);
        iv = fromBase64(record.iv);
        data = fromBase64(record.data);
      } catch (_) {
        return false;
      }
      if (salt.length !== SALT_BYTES || iv.length !== NONCE_BYTES || !subtle()) return false;
      let keys;
      let key;
      try {
        key = await deriveKey(String(passphrase == null ? '' : passphrase), salt);
        const plain = await subtle().decrypt({ name: 'AES-GCM', iv, tagLength: 128 }, key, data);
        const parsed = JSON.parse(new TextDecoder().decode(plain));
        if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed)) return false;
        keys = this._filter(parsed);
      } catch (_) {
        return false;
      }
      this._keys = keys;
      this._derived = { key, salt };
      this._locked = false;
      return true;
    }

    // Stores `keys` in `mode` and removes every copy kept in another mode.
    // `askNewPassphrase` (async, gives the passphrase or nothing) is called
    // only when switching to encrypted storage without a derived key.
    async save(keys, mode, askNewPassphrase) {
      if (!MODES.includes(mode)) throw new Error(`Choose where to keep the keys: ${MODES.join(', ')}.`);
      const record = this._filter(keys);
      let encrypted = null;
      let derived = this._derived;
      if (mode === 'encrypted') {
        if (!KeyStore.cryptoAvailable) {
          throw new Error('Encrypted keys need a secure page (HTTPS or localhost). Choose another way to keep them.');
        }
        if (!derived) {
          const passphrase = typeof askNewPassphrase === 'function' ? await askNewPassphrase() : null;
          if (!passphrase) throw new Error('cancelled');
          const salt = randomBytes(SALT_BYTES);
          derived = { key: await deriveKey(String(passphrase), salt), salt };
        }
        const iv = randomBytes(NONCE_BYTES);
        const plain = new TextEncoder().encode(JSON.stringify(record));
        const sealed = new Uint8Array(
          await subtle().encrypt({ name: 'AES-GCM', iv, tagLength: 128 }, derived.key, plain),
        );
        encrypted = JSON.stringify({ v: 1, salt: toBase64(derived.salt), iv: toBase64(iv), data: toBase64(sealed) });
      }
      this._removeEverything();
      if (mode === 'session') write('sessionStorage', SESSION_KEY, JSON.stringify(record));
      if (mode === 'device') {
        for (const id of Object.keys(record)) write('localStorage', DEVICE_PREFIX + id, record[id]);
      }
      if (mode === 'encrypted') write('localStorage', ENCRYPTED_KEY, encrypted);
      this._derived = mode === 'encrypted' ? derived : null;
      this._mode = mode;
      this._keys = record;
      this._locked = false;
      write('localStorage', MODE_KEY, mode);
    }

    // A forgotten passphrase: delete everything and start over.
    erase() {
      this._removeEverything();
      this._derived = null;
      this._keys = Object.create(null);
      this._locked = false;
      this._mode = 'device';
      write('localStorage', MODE_KEY, 'device');
    }
  }

  return KeyStore;
})();

window.KeyStore = KeyStore;
