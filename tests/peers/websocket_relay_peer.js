'use strict';
// Real WebSocket peers (the npm "ws" package) for the relay tests, on 127.0.0.1 only: a server the
// proxy connects to and a client that reaches it through the proxy's CONNECT tunnels.
//
//   node websocket_relay_peer.js server [--tls CERT KEY]    prints {"event":"listening","port":N}
//   node websocket_relay_peer.js client URL [--proxy PORT] [--ca FILE] [--protocols a,b] [--bare-close-answer]
//   node websocket_relay_peer.js silent                     accepts connections and never answers
//
// The server reports each connection with the handshake it got, echoes every message with its
// type, and runs text commands: "cmd:ping <data>" (pings; reports and answers the pong with the
// text "pong:<data>"), "cmd:fragment <text|binary> <size> <s>" (sends <s> in frames of <size>
// bytes with a ping after the first), "cmd:close <code> <reason>", "cmd:terminate" (drops the TCP
// connection without a close frame), "cmd:raw <base64>" (bytes written straight to the socket).
// With --tls it reports the server name each client hello carries.
//
// The client reads one JSON command per line on standard input:
//   {"send":"text"}  {"sendBinary":"<base64>"}  {"sendLarge":N,"binary":bool}
//   {"fragment":"text","size":N,"binary":bool}  {"ping":"data"}  {"close":CODE,"reason":"..."}
//   {"terminate":true}  {"raw":"<base64>"} (bytes written straight to the socket)
// Messages are reported with their type, length, SHA-256 and (when short) their text. With
// --bare-close-answer the client reports the server's close frame as {"event":"close-frame"},
// answers it with the code alone (no reason; "ws" itself echoes the reason) and ends its side;
// "close" then follows when the connection has ended.
// Events go to standard output as JSON lines. Both exit when standard input closes, or after a minute.

const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const net = require('net');
const https = require('https');
const tls = require('tls');
const readline = require('readline');
const WebSocket = require('ws');
const { serveMessages } = require('./serve_messages');

const args = process.argv.slice(2);
const option = (name, count = 1) => {
  const i = args.indexOf(name);
  return i >= 0 ? args.slice(i + 1, i + 1 + count) : undefined;
};
const report = (event) => process.stdout.write(JSON.stringify(event) + '\n');
const sha256 = (data) => crypto.createHash('sha256').update(data).digest('hex');

setTimeout(() => {
  report({ event: 'timeout' });
  process.exit(3);
}, 60000).unref();

// A payload of `size` bytes that the test can rebuild: "0123456789" repeated.
function largePayload(size) {
  const out = Buffer.alloc(size);
  for (let i = 0; i < size; i++) out[i] = 0x30 + (i % 10);
  return out;
}

function describeMessage(data, isBinary) {
  const event = { event: 'message', binary: isBinary, length: data.length, sha256: sha256(data) };
  if (!isBinary && data.length <= 256) event.text = data.toString('utf8');
  if (isBinary && data.length <= 256) event.base64 = data.toString('base64');
  return event;
}

function runServer() {
  const tlsFiles = option('--tls', 2);
  let server;
  if (tlsFiles) {
    server = https.createServer({
      cert: fs.readFileSync(tlsFiles[0]),
      key: fs.readFileSync(tlsFiles[1]),
      SNICallback: (name, callback) => {
        report({ event: 'sni', name });
        callback(null, null);
      },
    });
    server.on('tlsClientError', (error) => report({ event: 'tls-error', message: error.message }));
  } else {
    server = http.createServer();
  }
  const wss = new WebSocket.WebSocketServer({ server, perMessageDeflate: true });
  wss.on('connection', (ws, request) => {
    report({ event: 'connection', url: request.url, headers: request.rawHeaders });
    ws.send('welcome');
    serveMessages(ws, report, (name, rest) => {
      if (name !== 'raw') return false;
      ws._socket.write(Buffer.from(rest[0], 'base64'));
      return true;
    });
    ws.on('ping', (data) => report({ event: 'ping', data: data.toString('utf8') }));
    ws.on('pong', (data) => {
      report({ event: 'pong', data: data.toString('utf8') });
      ws.send('pong:' + data.toString('utf8'));
    });
    ws.on('close', (code, reason) => report({ event: 'close', code, reason: reason.toString('utf8') }));
    ws.on('error', (error) => report({ event: 'error', message: error.message }));
  });
  server.listen(0, '127.0.0.1', () => report({ event: 'listening', port: server.address().port }));
  process.stdin.on('end', () => process.exit(0));
  process.stdin.resume();
}

// A socket to host:port through the proxy's CONNECT tunnel.
function tunnel(proxyPort, host, port) {
  return new Promise((resolve, reject) => {
    const request = http.request({ host: '127.0.0.1', port: proxyPort, method: 'CONNECT', path: `${host}:${port}` });
    request.on('connect', (response, socket, head) => {
      if (response.statusCode !== 200) return reject(new Error(`CONNECT answered ${response.statusCode}`));
      if (head.length) socket.unshift(head);
      resolve(socket);
    });
    request.on('error', reject);
    request.end();
  });
}

// Takes over the answer to the server's close frame: a masked close frame with the code alone.
function answerClosesBare(ws) {
  ws._receiver.removeAllListeners('conclude');
  ws._receiver.on('conclude', (code, reason) => {
    report({ event: 'close-frame', code, reason: reason.toString('utf8') });
    const mask = crypto.randomBytes(4);
    const payload = Buffer.from([code >> 8, code & 0xff]).map((byte, i) => byte ^ mask[i % 4]);
    ws._socket.end(Buffer.concat([Buffer.from([0x88, 0x80 | payload.length]), mask, payload]));
  });
}

async function runClient() {
  const address = new URL(args[1]);
  const secure = address.protocol === 'wss:';
  const proxy = option('--proxy');
  const caFile = option('--ca');
  const protocols = option('--protocols') ? option('--protocols')[0].split(',') : [];
  const options = { perMessageDeflate: true, handshakeTimeout: 20000 };
  if (caFile) options.ca = fs.readFileSync(caFile[0]);
  if (proxy) {
    const port = Number(address.port) || (secure ? 443 : 80);
    const socket = await tunnel(Number(proxy[0]), address.hostname, port);
    options.createConnection = () =>
      secure ? tls.connect({ socket, servername: address.hostname, ca: options.ca }) : socket;
  }
  const ws = new WebSocket(address.href, protocols, options);
  ws.on('upgrade', (response) => report({ event: 'upgrade', status: response.statusCode, headers: response.rawHeaders }));
  ws.on('open', () => {
    if (args.includes('--bare-close-answer')) answerClosesBare(ws);
    report({ event: 'open', protocol: ws.protocol, extensions: ws.extensions });
  });
  ws.on('unexpected-response', (request, response) => {
    let body = '';
    response.on('data', (chunk) => (body += chunk));
    response.on('end', () => report({ event: 'unexpected-response', status: response.statusCode,
                                      message: response.statusMessage, headers: response.rawHeaders, body }));
  });
  ws.on('message', (data, isBinary) => report(describeMessage(data, isBinary)));
  ws.on('ping', (data) => report({ event: 'ping', data: data.toString('utf8') }));
  ws.on('pong', (data) => report({ event: 'pong', data: data.toString('utf8') }));
  ws.on('close', (code, reason) => report({ event: 'close', code, reason: reason.toString('utf8') }));
  ws.on('error', (error) => report({ event: 'error', message: error.message }));

  const lines = readline.createInterface({ input: process.stdin });
  lines.on('line', (line) => {
    if (!line.trim()) return;
    const command = JSON.parse(line);
    if (command.send !== undefined) ws.send(command.send);
    else if (command.sendBinary !== undefined) ws.send(Buffer.from(command.sendBinary, 'base64'), { binary: true });
    else if (command.sendLarge !== undefined) {
      const payload = largePayload(command.sendLarge);
      report({ event: 'sent', length: payload.length, sha256: sha256(payload) });
      ws.send(payload, { binary: !!command.binary });
    } else if (command.fragment !== undefined) {
      const payload = Buffer.from(command.fragment, 'utf8');
      for (let offset = 0; offset < payload.length; offset += command.size) {
        ws.send(payload.subarray(offset, offset + command.size),
                { binary: !!command.binary, fin: offset + command.size >= payload.length });
      }
    } else if (command.ping !== undefined) ws.ping(Buffer.from(command.ping));
    else if (command.close !== undefined) ws.close(command.close, command.reason || '');
    else if (command.terminate) ws.terminate();
    else if (command.raw !== undefined) ws._socket.write(Buffer.from(command.raw, 'base64'));
    else report({ event: 'unknown-command', line });
  });
  lines.on('close', () => process.exit(0));
}

if (args[0] === 'server') {
  runServer();
} else if (args[0] === 'silent') {
  const sockets = [];
  const server = net.createServer((socket) => {
    sockets.push(socket);
    report({ event: 'connection' });
    socket.resume(); // reads and drops what comes, so that the peer's end is seen
    socket.on('close', () => report({ event: 'close' }));
  });
  server.listen(0, '127.0.0.1', () => report({ event: 'listening', port: server.address().port }));
  process.stdin.on('end', () => process.exit(0));
  process.stdin.resume();
} else if (args[0] === 'client') {
  runClient().catch((error) => report({ event: 'error', message: error.message }));
} else {
  report({ event: 'usage' });
  process.exit(2);
}
