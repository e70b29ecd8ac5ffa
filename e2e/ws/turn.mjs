// A small TURN client over UDP: long-term credentials, Allocate,
// CreatePermission, ChannelBind and ChannelData, enough to drive the hub's
// relay from a black-box test. Every wait is bounded.
import crypto from 'node:crypto';
import dgram from 'node:dgram';
import zlib from 'node:zlib';
import { withTimeout } from './harness.mjs';

const MAGIC = 0x2112a442;
export const Method = { Allocate: 0x003, CreatePermission: 0x008, ChannelBind: 0x009, Data: 0x007 };
const Class = { Request: 0, Indication: 1, Success: 2, Error: 3 };
const Attr = {
  Username: 0x0006,
  MessageIntegrity: 0x0008,
  ErrorCode: 0x0009,
  ChannelNumber: 0x000c,
  XorPeerAddress: 0x0012,
  Data: 0x0013,
  Realm: 0x0014,
  Nonce: 0x0015,
  XorRelayedAddress: 0x0016,
  RequestedTransport: 0x0019,
  Fingerprint: 0x8028,
};

function messageType(method, cls) {
  return (method & 0xf) | ((method & 0x70) << 1) | ((method & 0xf80) << 2) | ((cls & 1) << 4) | ((cls & 2) << 7);
}

function attribute(type, value) {
  const padded = Buffer.alloc(4 + Math.ceil(value.length / 4) * 4);
  padded.writeUInt16BE(type, 0);
  padded.writeUInt16BE(value.length, 2);
  value.copy(padded, 4);
  return padded;
}

export function xorAddress(ip, port) {
  const v = Buffer.alloc(8);
  v.writeUInt8(0x01, 1);
  v.writeUInt16BE(port ^ (MAGIC >>> 16), 2);
  const parts = ip.split('.').map(Number);
  v.writeUInt32BE((((parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8) | parts[3]) ^ MAGIC) >>> 0, 4);
  return v;
}

function readXorAddress(v) {
  const port = v.readUInt16BE(2) ^ (MAGIC >>> 16);
  const n = (v.readUInt32BE(4) ^ MAGIC) >>> 0;
  return { ip: [n >>> 24, (n >>> 16) & 0xff, (n >>> 8) & 0xff, n & 0xff].join('.'), port };
}

function parse(buf) {
  if (buf.length < 20 || buf.readUInt32BE(4) !== MAGIC) return null;
  const type = buf.readUInt16BE(0);
  const cls = ((type >> 4) & 1) | ((type >> 7) & 2);
  const method = (type & 0xf) | ((type >> 1) & 0x70) | ((type >> 2) & 0xf80);
  const attrs = new Map();
  let at = 20;
  const end = 20 + buf.readUInt16BE(2);
  while (at + 4 <= end) {
    const t = buf.readUInt16BE(at);
    const len = buf.readUInt16BE(at + 2);
    if (!attrs.has(t)) attrs.set(t, buf.subarray(at + 4, at + 4 + len));
    at += 4 + Math.ceil(len / 4) * 4;
  }
  const err = attrs.get(Attr.ErrorCode);
  return {
    method,
    cls,
    tid: buf.subarray(8, 20).toString('hex'),
    code: err ? (err[2] & 7) * 100 + err[3] : 0,
    attrs,
  };
}

export class TurnClient {
  // `port` of the relay on 127.0.0.1; `username` and `credential` as the hub's "ice" message gives them.
  static async open(port, username, credential) {
    const c = new TurnClient(port, username, credential);
    await withTimeout(new Promise((resolve, reject) => {
      c.socket.once('error', reject);
      c.socket.bind(0, '127.0.0.1', resolve);
    }), 2000, 'bind udp');
    return c;
  }

  constructor(port, username, credential) {
    this.port = port;
    this.username = username;
    this.credential = credential;
    this.socket = dgram.createSocket('udp4');
    this.pending = new Map();
    this.indications = [];
    this.socket.on('message', (buf) => {
      const m = parse(buf);
      if (!m) return;
      if (m.cls === Class.Indication && m.method === Method.Data) {
        this.indications.push(m.attrs.get(Attr.Data));
        return;
      }
      this.pending.get(m.tid)?.(m);
    });
  }

  key() {
    return crypto.createHash('md5').update(`${this.username}:${this.realm}:${this.credential}`).digest();
  }

  encode(method, attrs, auth) {
    const tid = crypto.randomBytes(12);
    let body = Buffer.concat(attrs.map(([t, v]) => attribute(t, v)));
    if (auth) {
      body = Buffer.concat([
        body,
        attribute(Attr.Username, Buffer.from(this.username)),
        attribute(Attr.Realm, Buffer.from(this.realm)),
        attribute(Attr.Nonce, Buffer.from(this.nonce)),
      ]);
    }
    const header = (length) => {
      const h = Buffer.alloc(20);
      h.writeUInt16BE(messageType(method, Class.Request), 0);
      h.writeUInt16BE(length, 2);
      h.writeUInt32BE(MAGIC, 4);
      tid.copy(h, 8);
      return h;
    };
    if (auth) {
      const mac = crypto.createHmac('sha1', this.key()).update(Buffer.concat([header(body.length + 24), body])).digest();
      body = Buffer.concat([body, attribute(Attr.MessageIntegrity, mac)]);
    }
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE((zlib.crc32(Buffer.concat([header(body.length + 8), body])) ^ 0x5354554e) >>> 0);
    body = Buffer.concat([body, attribute(Attr.Fingerprint, crc)]);
    return { tid: tid.toString('hex'), bytes: Buffer.concat([header(body.length), body]) };
  }

  // Sends a request and resolves with the parsed answer.
  request(method, attrs = [], auth = true) {
    const { tid, bytes } = this.encode(method, attrs, auth);
    const answered = new Promise((resolve) => this.pending.set(tid, resolve));
    this.socket.send(bytes, this.port, '127.0.0.1');
    return withTimeout(answered, 2000, `TURN method ${method}`).finally(() => this.pending.delete(tid));
  }

  // The unauthenticated Allocate that fetches realm and nonce (answered 401), then the real one.
  async allocate() {
    const transport = Buffer.from([17, 0, 0, 0]);
    const challenge = await this.request(Method.Allocate, [[Attr.RequestedTransport, transport]], false);
    if (challenge.code !== 401) throw new Error(`challenge answered ${challenge.code}`);
    this.realm = challenge.attrs.get(Attr.Realm).toString();
    this.nonce = challenge.attrs.get(Attr.Nonce).toString();
    const ok = await this.request(Method.Allocate, [[Attr.RequestedTransport, transport]]);
    if (ok.cls !== Class.Success) throw new Error(`allocate answered ${ok.code}`);
    this.relayed = readXorAddress(ok.attrs.get(Attr.XorRelayedAddress));
    return this.relayed;
  }

  // Another Allocate from the same address: the relay refuses it (437).
  async allocateAgain() {
    return (await this.request(Method.Allocate, [[Attr.RequestedTransport, Buffer.from([17, 0, 0, 0])]])).code;
  }

  async permit(ip, port) {
    return (await this.request(Method.CreatePermission, [[Attr.XorPeerAddress, xorAddress(ip, port)]])).code;
  }

  async bind(channel, ip, port) {
    const number = Buffer.alloc(4);
    number.writeUInt16BE(channel, 0);
    return (await this.request(Method.ChannelBind, [
      [Attr.ChannelNumber, number],
      [Attr.XorPeerAddress, xorAddress(ip, port)],
    ])).code;
  }

  sendChannelData(channel, payload) {
    const frame = Buffer.alloc(4 + payload.length);
    frame.writeUInt16BE(channel, 0);
    frame.writeUInt16BE(payload.length, 2);
    payload.copy(frame, 4);
    this.socket.send(frame, this.port, '127.0.0.1');
  }

  close() {
    this.socket.close();
  }
}
