'use strict';
// The same fan-out as the relay, without its room rules: a presenter's text
// goes to every viewer of its room. Prints the bound port on the first line.
const { WebSocketServer } = require('ws');

const rooms = new Map();
const server = new WebSocketServer({ host: '127.0.0.1', port: 0, maxPayload: 65536 });
server.on('listening', () => console.log(server.address().port));
server.on('connection', (socket, request) => {
  const url = new URL(request.url, 'http://127.0.0.1');
  const room = url.pathname.slice(4);
  if (!rooms.has(room)) rooms.set(room, new Set());
  const viewers = rooms.get(room);
  if (url.searchParams.get('role') === 'publisher') {
    socket.send('{"t":"info"}');
    socket.on('message', (data, isBinary) => {
      if (isBinary) return;
      for (const viewer of viewers) viewer.send(data, { binary: false });
    });
  } else {
    viewers.add(socket);
    socket.send('{"t":"snapshot"}');
    socket.on('close', () => viewers.delete(socket));
  }
});
process.stdin.resume();
process.stdin.on('end', () => process.exit(0));
