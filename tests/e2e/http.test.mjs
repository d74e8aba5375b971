// The page API's HTTP module in the real program, whose own shell configuration allows the
// addresses http://localhost:29030/api/** only: requests reach the test site and their answers come
// back, a second real server on 29031 stays out of reach (directly, by a userinfo trick and by a
// redirect), a body without end stops at its limit, a dropped client's requests stop, and bad
// input is refused before anything is sent.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { Session, drivenPage, waitFor } from './harness.mjs';

const ORIGIN = 'http://localhost:29030';
const OUTSIDE = 'http://localhost:29031';
const REFUSED = 'url not allowed on the configured scope: ';

// The second server: the test fails if anything reaches it.
const outsideRequests = [];
const outside = await Promise.all(['127.0.0.1', '::1'].map((host) => new Promise((resolve) => {
  const server = http.createServer((req, res) => {
    outsideRequests.push(req.url);
    res.end('outside');
  });
  server.once('error', () => resolve(null));
  server.listen(29031, host, () => resolve(server));
})));

const s = await Session.start('http');
// Long answers the test watches: whether the program closed the connection.
const closed = { endless: false, hang: 0 };
Object.assign(s.pages, {
  '/api/echo': (req, res, body) => {
    res.writeHead(200, { 'content-type': 'application/json', 'x-reply': 'yes',
      'set-cookie': ['a=1', 'b=2'] });
    res.end(JSON.stringify({ method: req.method, url: req.url, headers: req.headers,
      body: body.toString('base64') }));
  },
  '/api/bytes': { body: Buffer.from([0, 1, 2, 0x80, 0xfe, 0xff]), type: 'application/octet-stream' },
  '/api/not-utf8': { body: Buffer.from([0x61, 0xff, 0x62]), type: 'text/plain' },
  '/api/redirect-out': { status: 302, headers: { location: `${OUTSIDE}/outside` }, body: '' },
  '/api/redirect-in': { status: 303, headers: { location: '/api/echo' }, body: '' },
  '/api/endless': (req, res) => {
    res.writeHead(200, { 'content-type': 'application/octet-stream' });
    const chunk = Buffer.alloc(1 << 20, 0x61);
    const write = () => {
      while (!res.destroyed && res.write(chunk)) { /* until the socket pushes back */ }
      if (!res.destroyed) res.once('drain', write);
    };
    res.on('close', () => { closed.endless = true; });
    write();
  },
  '/api/hang': (req, res) => {
    res.on('close', () => { closed.hang += 1; });
  },
});
s.pages['/hang-count'] = (req, res) => {
  res.writeHead(200, { 'content-type': 'application/json', 'cache-control': 'no-store' });
  res.end(JSON.stringify(requestsTo('/api/hang').length));
};
const page = drivenPage(s);
const app = s.launch();
after(async () => {
  await app.stop();
  await s.close();
  for (const server of outside) server?.close();
});
await page.ready();

const requestsTo = (path) => s.server.requests.filter((r) => r.path === path);

test('requests with headers and bodies reach the server and the whole answer comes back', async () => {
  const r = await page.run(`
    const { fetch } = __ORSEL__.http;
    const url = ${JSON.stringify(ORIGIN)} + '/api/echo?q=1';
    const get = await fetch(url, { headers: { 'X-Test': 'one', 'X-Empty': '' } });
    const text = await fetch(url, { method: 'post', body: 'héllo',
      headers: [['Content-Type', 'text/x-mine']], responseType: 'json' });
    const json = await fetch(url, { method: 'PUT', body: { a: [1, 'two'] }, responseType: 'json' });
    const bytes = await fetch(url, { method: 'POST', body: new Uint8Array([0, 255, 10, 13]),
      responseType: 'json' });
    const back = await fetch(${JSON.stringify(ORIGIN)} + '/api/bytes', { responseType: 'bytes' });
    const odd = await fetch(${JSON.stringify(ORIGIN)} + '/api/not-utf8');
    const head = await fetch(url, { method: 'HEAD' });
    return {
      get: { ...get, body: JSON.parse(get.body) },
      text: text.body, json: json.body, bytes: bytes.body,
      back: { isBytes: back.body instanceof Uint8Array, values: Array.from(back.body),
              type: back.headers['content-type'] },
      odd: odd.body,
      head: { status: head.status, body: head.body },
    };
  `);
  assert.equal(r.err, undefined);
  const { get, text, json, bytes, back, odd, head } = r.ok;
  assert.equal(get.status, 200);
  assert.equal(get.statusText, 'OK');
  assert.equal(get.ok, true);
  assert.equal(get.url, `${ORIGIN}/api/echo?q=1`);
  assert.equal(get.headers['x-reply'], 'yes');
  assert.equal(get.headers['set-cookie'], 'a=1, b=2');
  assert.equal(get.body.method, 'GET');
  assert.equal(get.body.url, '/api/echo?q=1');
  assert.equal(get.body.headers['x-test'], 'one');
  assert.equal(get.body.headers['x-empty'], '');
  assert.equal(get.body.headers.accept, '*/*');
  assert.equal(get.body.headers['user-agent'], undefined, 'no user agent of the program');
  assert.equal(get.body.headers.cookie, undefined, 'no cookies of the web view');

  assert.equal(text.method, 'POST');
  assert.equal(text.headers['content-type'], 'text/x-mine');
  assert.equal(Buffer.from(text.body, 'base64').toString('utf8'), 'héllo');
  assert.equal(json.method, 'PUT');
  assert.equal(json.headers['content-type'], 'application/json');
  assert.deepEqual(JSON.parse(Buffer.from(json.body, 'base64').toString('utf8')), { a: [1, 'two'] });
  assert.equal(bytes.headers['content-type'], 'application/octet-stream');
  assert.deepEqual([...Buffer.from(bytes.body, 'base64')], [0, 255, 10, 13]);

  assert.deepEqual(back, { isBytes: true, values: [0, 1, 2, 0x80, 0xfe, 0xff],
    type: 'application/octet-stream' });
  assert.equal(odd, 'a\ufffdb', 'text that is not UTF-8 arrives with replacement characters');
  assert.deepEqual(head, { status: 200, body: '' });
});

test('an error status is an answer, not a failure', async () => {
  const r = await page.run(`
    const res = await __ORSEL__.http.fetch(${JSON.stringify(ORIGIN)} + '/api/missing');
    return { status: res.status, ok: res.ok, statusText: res.statusText, body: res.body };
  `);
  assert.deepEqual(r, { ok: { status: 404, ok: false, statusText: 'Not Found', body: 'not found' } });
});

test('addresses outside the scope are refused before anything is sent, redirects included', async () => {
  const r = await page.run(`
    const { fetch } = __ORSEL__.http;
    const outcome = (p) => p.then((v) => ({ ok: v.status }), (e) => ({ err: String(e) }));
    return {
      direct: await outcome(fetch(${JSON.stringify(OUTSIDE)} + '/api/echo')),
      userinfo: await outcome(fetch('http://localhost:29030@localhost:29031/api/echo')),
      otherPath: await outcome(fetch(${JSON.stringify(ORIGIN)} + '/report')),
      climbing: await outcome(fetch(${JSON.stringify(ORIGIN)} + '/api/%2e%2e/report')),
      notHttp: await outcome(fetch('file:///etc/passwd')),
      redirectOut: await outcome(fetch(${JSON.stringify(ORIGIN)} + '/api/redirect-out')),
      redirectIn: await fetch(${JSON.stringify(ORIGIN)} + '/api/redirect-in',
        { method: 'POST', body: 'gone after a 303', responseType: 'json' })
        .then((v) => ({ url: v.url, method: v.body.method, body: v.body.body })),
    };
  `);
  assert.deepEqual(r.ok, {
    direct: { err: `${REFUSED}${OUTSIDE}/api/echo` },
    userinfo: { err: `${REFUSED}http://localhost:29030@localhost:29031/api/echo` },
    otherPath: { err: `${REFUSED}${ORIGIN}/report` },
    climbing: { err: `${REFUSED}${ORIGIN}/api/%2e%2e/report` },
    notHttp: { err: `${REFUSED}file:///etc/passwd` },
    redirectOut: { err: `${REFUSED}${OUTSIDE}/outside` },
    redirectIn: { url: `${ORIGIN}/api/echo`, method: 'GET', body: '' },
  });
  assert.equal(requestsTo('/api/redirect-out').length, 1, 'the in-scope address was asked');
  assert.deepEqual(outsideRequests, [], 'nothing reached the server outside the scope');
});

test('a body without end stops at the limit and the program goes on', async () => {
  const r = await page.run(`
    const { fetch } = __ORSEL__.http;
    const endless = await fetch(${JSON.stringify(ORIGIN)} + '/api/endless', { responseType: 'bytes' })
      .then(() => 'answered', (e) => String(e));
    const after = await fetch(${JSON.stringify(ORIGIN)} + '/api/echo');
    return { endless, after: after.status };
  `);
  assert.deepEqual(r.ok, {
    endless: 'the response body is larger than the 32 MiB a request may hold',
    after: 200,
  });
  await waitFor(() => closed.endless, { what: 'the endless answer\'s connection to close' });
});

test('a time limit ends a request, and dropping a client stops its requests', async () => {
  const r = await page.run(`
    const { http } = __ORSEL__;
    const hang = ${JSON.stringify(ORIGIN)} + '/api/hang';
    const timedOut = await http.fetch(hang, { timeout: 300 }).then(() => 'answered', (e) => String(e));
    const client = await http.createClient({ headers: { 'X-Client': 'c', 'X-Both': 'client' } });
    const echoed = await client.request({ url: ${JSON.stringify(ORIGIN)} + '/api/echo',
      headers: { 'x-both': 'request' }, responseType: 'json' });
    const pending = client.request({ url: hang }).then(() => 'answered', (e) => String(e));
    // The server has the request before the client goes (the timed-out one came first).
    while (!(await (await window.fetch('/hang-count')).json() >= 2)) {
      await new Promise((r) => setTimeout(r, 50));
    }
    await client.drop();
    return {
      timedOut,
      headers: [echoed.body.headers['x-client'], echoed.body.headers['x-both']],
      dropped: await pending,
      afterDrop: await client.request({ url: hang }).then(() => 'answered', (e) => String(e)),
    };
  `);
  assert.equal(r.err, undefined);
  assert.match(r.ok.timedOut, /^Network Error: .*timed out/i);
  assert.deepEqual(r.ok.headers, ['c', 'request']);
  assert.equal(r.ok.dropped, 'the request was cancelled: its HTTP client was dropped');
  assert.match(r.ok.afterDrop, /^no HTTP client \d+: it was dropped or never made$/);
  await waitFor(() => closed.hang === 2, { what: 'the dropped request\'s connection to close' });
});

test('bad input is refused before anything is sent', async () => {
  const before = requestsTo('/api/echo').length;
  const r = await page.run(`
    const { fetch } = __ORSEL__.http;
    const url = ${JSON.stringify(ORIGIN)} + '/api/echo';
    const outcome = (p) => p.then((v) => 'sent: ' + v.status, (e) => String(e));
    return {
      method: await outcome(fetch(url, { method: 'TRACE' })),
      crlfValue: await outcome(fetch(url, { headers: { 'X-A': 'a\\r\\nX-Injected: 1' } })),
      nulValue: await outcome(fetch(url, { headers: { 'X-A': 'a\\u0000b' } })),
      badName: await outcome(fetch(url, { headers: { 'Bad Name': 'x' } })),
      framing: await outcome(fetch(url, { headers: { 'Content-Length': '1' } })),
      notText: await outcome(fetch(url, { headers: { 'X-A': 5 } })),
      getBody: await outcome(fetch(url, { body: 'x' })),
      url: await outcome(fetch(5)),
      timeout: await outcome(fetch(url, { timeout: -1 })),
      responseType: await outcome(fetch(url, { responseType: 'blob' })),
      body: await outcome(fetch(url, { method: 'POST', body: () => 1 })),
      unknownClient: await outcome(__ORSEL__.invoke('http|request', { client: 999, options: { url } })),
    };
  `);
  const bad = 'invalid args for http|fetch: ';
  assert.deepEqual(r.ok, {
    method: `${bad}\`method\` must be GET, HEAD, POST, PUT, PATCH, DELETE or OPTIONS`,
    crlfValue: `${bad}\`headers\`: the value of X-A holds a NUL, CR or LF character`,
    nulValue: `${bad}\`headers\`: the value of X-A holds a NUL, CR or LF character`,
    badName: `${bad}\`headers\`: "Bad Name" is not a header name`,
    framing: `${bad}\`headers\`: Content-Length is set by the client itself`,
    notText: `${bad}\`headers\` must map header names to strings`,
    getBody: `${bad}a GET request has no body`,
    url: `${bad}\`url\` must be a string`,
    timeout: `${bad}\`timeout\` must be a whole number from 1 to 86400000`,
    responseType: `${bad}\`responseType\` must be "text", "json" or "bytes"`,
    body: 'TypeError: the body must be a string, bytes or a JSON value',
    unknownClient: 'no HTTP client 999: it was dropped or never made',
  });
  assert.equal(requestsTo('/api/echo').length, before);
});
