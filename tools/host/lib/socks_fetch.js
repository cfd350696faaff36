'use strict';
// Fetches one HTTP page through a SOCKS5 endpoint, the way the browser opens its connections
// into a tunnel: no authentication, CONNECT by name so the tunnel resolves it.
//   node socks_fetch.js PORT HOST HTTP_PORT PATH   -> one JSON line {status, bytes, firstLine}
const net = require('node:net');

const kMaxBytes = 1 << 20;
const kTimeoutMs = 15000;

function fetchThroughSocks(port, host, httpPort, urlPath) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1');
    const fail = (message) => {
      socket.destroy();
      reject(new Error(message));
    };
    socket.setTimeout(kTimeoutMs, () => fail('timed out'));
    let stage = 'greeting';
    let buffered = Buffer.alloc(0);
    socket.on('connect', () => socket.write(Buffer.from([5, 1, 0])));
    socket.on('error', (error) => fail(error.message));
    socket.on('data', (chunk) => {
      buffered = Buffer.concat([buffered, chunk]);
      if (buffered.length > kMaxBytes) return fail('answer too large');
      if (stage === 'greeting' && buffered.length >= 2) {
        if (buffered[0] !== 5 || buffered[1] !== 0) return fail('the endpoint refused the greeting');
        buffered = buffered.subarray(2);
        stage = 'connect';
        const name = Buffer.from(host, 'ascii');
        const request = Buffer.concat([Buffer.from([5, 1, 0, 3, name.length]), name, Buffer.from([httpPort >> 8, httpPort & 0xff])]);
        socket.write(request);
      }
      if (stage === 'connect' && buffered.length >= 5) {
        if (buffered[1] !== 0) return fail(`CONNECT refused with reply ${buffered[1]}`);
        const addressLength = { 1: 4, 4: 16, 3: 1 + buffered[4] }[buffered[3]];
        if (addressLength === undefined) return fail('malformed CONNECT reply');
        if (buffered.length < 4 + addressLength + 2) return;
        buffered = buffered.subarray(4 + addressLength + 2);
        stage = 'http';
        socket.write(`GET ${urlPath} HTTP/1.1\r\nHost: ${host}\r\nConnection: close\r\n\r\n`);
      }
    });
    socket.on('end', () => {
      if (stage !== 'http') return fail('the endpoint closed the connection');
      const text = buffered.toString('utf8');
      const [head, ...rest] = text.split('\r\n\r\n');
      const status = Number(/^HTTP\/1\.[01] (\d{3})/.exec(head)?.[1] ?? 0);
      const body = rest.join('\r\n\r\n');
      resolve({ status, bytes: Buffer.byteLength(body), firstLine: body.split('\n')[0].slice(0, 120) });
    });
  });
}

if (require.main === module) {
  const [port, host, httpPort, urlPath] = process.argv.slice(2);
  fetchThroughSocks(Number(port), host, Number(httpPort), urlPath).then(
    (result) => process.stdout.write(`${JSON.stringify(result)}\n`),
    (error) => {
      process.stdout.write(`${JSON.stringify({ error: error.message })}\n`);
      process.exitCode = 1;
    });
}
