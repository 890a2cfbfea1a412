'use strict';
// A real WebSocket peer (the npm "ws" package) for the codec tests, on 127.0.0.1 only.
//
//   node websocket_peer.js server [--deflate] [--protocols a,b]   prints {"event":"listening","port":N}
//   node websocket_peer.js client <port> [--protocols a,b]        connects to ws://127.0.0.1:<port>/peer
//
// Once connected it sends the text "welcome", then echoes every message with its type, except text
// commands:
//   "cmd:ping <data>"                       pings; the pong it gets back is answered with "pong:<data>"
//   "cmd:fragment <text|binary> <size> <s>" sends <s> in frames of <size> bytes, a ping after the first
//   "cmd:close <code> <reason>"             starts the close handshake
//   "cmd:terminate"                         drops the TCP connection without a close frame
// Events go to standard output as JSON lines. It exits when standard input closes, or after a minute.

const WebSocket = require('ws');
const { serveMessages } = require('./serve_messages');

const args = process.argv.slice(2);
const option = (name) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : undefined;
};
const protocols = option('--protocols') ? option('--protocols').split(',') : [];
const report = (event) => process.stdout.write(JSON.stringify(event) + '\n');

process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
setTimeout(() => {
  report({ event: 'timeout' });
  process.exit(3);
}, 60000).unref();

function serve(ws) {
  if (ws.readyState === WebSocket.OPEN) ws.send('welcome');
  else ws.on('open', () => ws.send('welcome'));
  serveMessages(ws, report);
  ws.on('pong', (data) => ws.send('pong:' + data.toString('utf8')));
  ws.on('close', (code, reason) => report({ event: 'close', code, reason: reason.toString('utf8') }));
  ws.on('error', (error) => report({ event: 'error', message: error.message, code: error.code }));
}

if (args[0] === 'server') {
  const server = new WebSocket.WebSocketServer({
    host: '127.0.0.1',
    port: 0,
    perMessageDeflate: args.includes('--deflate'),
    handleProtocols: (offered) => protocols.find((p) => offered.has(p)) || false,
  });
  server.on('listening', () => report({ event: 'listening', port: server.address().port }));
  server.on('wsClientError', (error) => report({ event: 'handshake-error', message: error.message }));
  server.on('connection', serve);
} else if (args[0] === 'client') {
  const ws = new WebSocket(`ws://127.0.0.1:${Number(args[1])}/peer?side=client`, protocols, {
    perMessageDeflate: true,
    handshakeTimeout: 10000,
  });
  ws.on('open', () => report({ event: 'open', protocol: ws.protocol, extensions: ws.extensions }));
  ws.on('unexpected-response', (req, res) => report({ event: 'unexpected-response', status: res.statusCode }));
  serve(ws);
} else {
  report({ event: 'usage' });
  process.exit(2);
}
