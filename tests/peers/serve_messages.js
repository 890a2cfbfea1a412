'use strict';
// What both WebSocket test peers do with the messages a serving connection gets: a text that
// starts with "cmd:" is a command, anything else is echoed with its type. Commands:
//   "ping <data>"                       pings
//   "fragment <text|binary> <size> <s>" sends <s> in frames of <size> bytes, a ping after the first
//   "close <code> <reason>"             starts the close handshake
//   "terminate"                         drops the TCP connection without a close frame
// `extraCommand(name, rest)`, when given, is asked first and answers whether it ran the command.

function runCommand(ws, text, report, extraCommand) {
  const [name, ...rest] = text.split(' ');
  if (extraCommand && extraCommand(name, rest)) return;
  switch (name) {
    case 'ping':
      ws.ping(Buffer.from(rest.join(' ')));
      break;
    case 'close':
      ws.close(Number(rest[0]), rest.slice(1).join(' '));
      break;
    case 'terminate':
      ws.terminate();
      break;
    case 'fragment': {
      const binary = rest[0] === 'binary';
      const size = Number(rest[1]);
      const payload = Buffer.from(rest.slice(2).join(' '), 'utf8');
      for (let offset = 0; offset < payload.length; offset += size) {
        ws.send(payload.subarray(offset, offset + size), { binary, fin: offset + size >= payload.length });
        if (offset === 0) ws.ping(Buffer.from('between'));
      }
      break;
    }
    default:
      report({ event: 'unknown-command', text });
  }
}

function serveMessages(ws, report, extraCommand) {
  ws.on('message', (data, isBinary) => {
    if (!isBinary) {
      const text = data.toString('utf8');
      if (text.startsWith('cmd:')) return runCommand(ws, text.slice(4), report, extraCommand);
    }
    ws.send(data, { binary: isBinary });
  });
}

module.exports = { serveMessages };
