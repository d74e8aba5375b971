// The page bridge in the real program: a page's calls are answered with null or the exact failure
// text, long argument texts arrive whole and texts past the host's limit are refused, messages
// without the run's key and frames of another origin reach no command, many calls at once are
// each answered with their own reply, pages outside the configured host are refused, and the
// shell's open and window calls reach the system's handler and the window.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { Session, installOpenRecorder, reportScript, seeAlso, sleep, waitFor } from './harness.mjs';

const FRAME_PORT = 28741;  // a second origin: same host, another port

// outcome(promise) → { ok: value } or { err: reason } (an Error as "Error: <message>").
const helpers = `<script>
  const outcome = (p) => p.then((ok) => ({ ok }),
    (e) => ({ err: e instanceof Error ? 'Error: ' + e.message : e }));
  const invoke = (command, args) => outcome(window.__ORSEL__.invoke(command, args));
  const post = (message) => outcome(window.webkit.messageHandlers.orselBridge.postMessage(message));
</script>`;

const page = (body) => `<!doctype html><html><head>${reportScript}${helpers}<script>
  document.addEventListener('DOMContentLoaded', async () => { ${body} });
</script></head><body><h1>bridge</h1></body></html>`;

// The JSON text {"params":"<long>"} has its surrogate pair exactly where the first piece ends.
const LONG = 'a'.repeat(349524 - '{"params":"'.length) + '\u{1F600}' + 'b'.repeat(300000);

const answersPage = page(`
  const long = ${JSON.stringify(LONG)};
  const bytes = Array.from({ length: 1000000 }, (_, i) => (i * 7) & 255);
  const longText = await invoke('download_file', { params: long });
  report({
    saved: await invoke('download_file_by_binary', { params: { filename: 'small.bin', binary: [104, 105] } }),
    big: await invoke('download_file_by_binary', { params: { filename: 'big.bin', binary: bytes } }),
    refusedByte: await invoke('download_file_by_binary', { params: { filename: 'x', binary: [0, 256] } }),
    unknown: await invoke('Download_File', { params: { url: 'http://localhost/', filename: 'x' } }),
    nul: await invoke('a\\u0000b', {}),
    loneSurrogate: await invoke('\\ud800x', {}),
    missing: await invoke('download_file', {}),
    wrongType: await invoke('download_file_by_binary', { params: 'x' }),
    notAName: await invoke(5, {}),
    plugin: await invoke('plugin:nothere|save', {}),
    // A long found text is shown cut short, with its length in characters.
    longText: { same: longText.err === 'invalid args \`params\` for command \`download_file\`: '
      + 'invalid type: string "' + long.slice(0, 200) + '…" (' + [...long].length
      + ' characters), expected struct DownloadFileParams',
      length: String(longText.err).length },
  });
`);

// Forged messages straight to the message handler, then page hooks installed after load that
// would see the key if the bridge used anything the page can replace.
const keyPage = page(`
  const forged = JSON.stringify({ params: { filename: 'forged.bin', binary: [1] } });
  const refused = {
    wrongKey: await post(['call', 'not-the-key', 'download_file_by_binary', forged]),
    noKey: await post(['call']),
    undefinedKey: await post(['call', undefined, 'download_file_by_binary', forged]),
    pieceWithWrongKey: await post(['part', '0'.repeat(64), 'id', forged]),
    text: await post('download_file_by_binary'),
    object: await post({ command: 'download_file_by_binary', args: forged }),
  };
  const seen = [];
  const handler = window.webkit.messageHandlers.orselBridge;
  handler.postMessage = (m) => { seen.push(m); return Promise.resolve(); };
  const stringify = JSON.stringify;
  JSON.stringify = (...a) => { seen.push(a); return stringify(...a); };
  const slice = String.prototype.slice;
  String.prototype.slice = function (...a) { seen.push(String(this)); return slice.apply(this, a); };
  const hooked = await invoke('download_file_by_binary', { params: { filename: 'after.bin', binary: [1] } });
  String.prototype.slice = slice;
  JSON.stringify = stringify;
  const api = Object.getOwnPropertyDescriptor(window, '__ORSEL__');
  report({ refused, hooked, seen: seen.length, writable: api.writable, configurable: api.configurable,
    members: Object.keys(window.__ORSEL__) });
`);

const framePage = `<!doctype html><html><head><script>
  document.addEventListener('DOMContentLoaded', async () => {
    const seen = { api: typeof window.__ORSEL__ };
    try { seen.parentApi = typeof parent.__ORSEL__; } catch (e) { seen.parentApi = e.name; }
    const handler = window.webkit && window.webkit.messageHandlers.orselBridge;
    seen.forged = !handler ? 'no handler' : await handler.postMessage(['call', 'guess', 'download_file_by_binary',
      JSON.stringify({ params: { filename: 'frame.bin', binary: [1] } })])
      .then((ok) => ({ ok }), (e) => ({ err: String(e) }));
    await fetch('http://localhost:28740/report', { method: 'POST', body: JSON.stringify({ frame: seen }) });
  });
</script></head><body>frame</body></html>`;

const manyPage = page(`
  const calls = [];
  for (let i = 0; i < 1000; i++) {
    if (i % 10 === 0) {
      calls.push(invoke('download_file_by_binary', { params: { filename: 'f' + i + '.bin', binary: [i & 255] } })
        .then((r) => r.ok === null));
    } else if (i % 2) {
      calls.push(invoke('nope' + i, {}).then((r) => r.err === 'command nope' + i + ' not found'));
    } else {
      calls.push(invoke('download_file', { params: { url: 'u' + i } }).then((r) => r.err ===
        'invalid args \`params\` for command \`download_file\`: missing field \`filename\`'));
    }
  }
  const settled = await Promise.all(calls);
  report({ many: settled.length, wrong: settled.flatMap((ok, i) => (ok ? [] : [i])) });
`);

// Serves the frame of the other origin on both loopback addresses, like the harness's site.
async function startFrameServer() {
  const handler = (req, res) => {
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    res.end(framePage);
  };
  const listen = (host) => new Promise((resolve, reject) => {
    const server = http.createServer(handler);
    server.once('error', reject);
    server.listen(FRAME_PORT, host, () => resolve(server));
  });
  const results = await Promise.allSettled([listen('127.0.0.1'), listen('::1')]);
  if (results[0].status === 'rejected') throw results[0].reason;
  return results.filter((r) => r.status === 'fulfilled').map((r) => r.value);
}

const framingPage = `<!doctype html><html><head>${reportScript}</head><body>
  <iframe src="http://localhost:${FRAME_PORT}/frame"></iframe></body></html>`;

const s = await Session.start('bridge');
const frameServers = await startFrameServer();
after(async () => {
  await s.close();
  await Promise.all(frameServers.map((server) => new Promise((resolve) => server.close(resolve))));
});

const downloaded = (name) => path.join(s.dirs.downloadDir, name);

// Runs the program on `html` as the site's page until the page reports.
// Runs the program on `html` until the page reports what `predicate` looks for, and then until
// `whileRunning` (when given) has run: stopping the program ends its process group, and with it
// any helper it started that has not finished yet.
async function visit(html, predicate, whileRunning = async () => {}) {
  s.pages['/'] = html;
  const app = s.launch();
  try {
    const { body } = await s.waitForReport(predicate, { timeout: 60000 });
    await whileRunning();
    return body;
  } finally {
    await app.stop();
  }
}

test('a page call is answered with null or the exact failure text', async () => {
  const r = await visit(answersPage, (report) => report.body.saved);
  const invalid = (command, reason) => `invalid args \`params\` for command \`${command}\`: ${reason}`;
  assert.deepEqual(r.saved, { ok: null });
  assert.deepEqual(r.big, { ok: null });
  assert.deepEqual(r.refusedByte,
    { err: invalid('download_file_by_binary', 'invalid value: integer `256`, expected u8') });
  assert.deepEqual(r.unknown, { err: 'command Download_File not found' });
  assert.deepEqual(r.nul, { err: 'command a\u0000b not found' });
  assert.deepEqual(r.loneSurrogate, { err: 'command \ufffdx not found' });
  assert.deepEqual(r.missing,
    { err: invalid('download_file', 'command download_file missing required key params') });
  assert.deepEqual(r.wrongType, {
    err: invalid('download_file_by_binary', 'invalid type: string "x", expected struct BinaryDownloadParams'),
  });
  assert.deepEqual(r.notAName, { err: 'Error: the command name must be a string' });
  assert.deepEqual(r.plugin, { err: 'Not allowed by the scope' });
  assert.equal(r.longText.same, true, `long text came back with length ${r.longText.length}`);

  assert.equal(readFileSync(downloaded('small.bin'), 'utf8'), 'hi');
  const big = readFileSync(downloaded('big.bin'));
  assert.equal(big.length, 1000000);
  assert.ok(big.every((b, i) => b === ((i * 7) & 255)), 'the bytes arrive in order and unchanged');
});

test('a message without the run\'s key reaches no command', async () => {
  const r = await visit(keyPage, (report) => report.body.refused);
  assert.deepEqual(r.refused, {
    wrongKey: { err: 'Error: refused' },
    noKey: { err: 'Error: refused' },
    undefinedKey: { err: 'Error: refused' },
    pieceWithWrongKey: { err: 'Error: refused' },
    text: { err: 'Error: malformed message' },
    object: { err: 'Error: malformed message' },
  });
  assert.equal(existsSync(downloaded('forged.bin')), false);
  // Hooks the page installs later see nothing of a call, which still goes through.
  assert.deepEqual(r.hooked, { ok: null });
  assert.equal(r.seen, 0);
  assert.equal(existsSync(downloaded('after.bin')), true);
  assert.deepEqual([r.writable, r.configurable, r.members], [false, false, ['invoke', 'open',
    'window', 'windows', 'app', 'os', 'path', 'fs', 'http', 'process', 'shell', 'dialog',
    'notification', 'clipboard', 'globalShortcut', 'event', 'letIn']]);
});

test('a frame of another origin inside the page cannot make a call', async () => {
  const r = await visit(framingPage, (report) => report.body.frame);
  assert.deepEqual(r.frame, {
    api: 'undefined',
    parentApi: 'SecurityError',
    forged: { err: 'Error: refused' },
  });
  assert.equal(existsSync(downloaded('frame.bin')), false);
});

test('a thousand calls made at once are each answered with their own reply', async () => {
  const r = await visit(manyPage, (report) => report.body.many);
  assert.equal(r.many, 1000);
  assert.deepEqual(r.wrong, []);
  for (let i = 0; i < 1000; i += 10) {
    assert.deepEqual([...readFileSync(downloaded(`f${i}.bin`))], [i & 255], `f${i}.bin`);
  }
});

test('an argument text past the host\'s limit is refused with a clear text', async () => {
  const r = await visit(page(`
    const huge = 'x'.repeat(200 * 1000 * 1000);
    const tooLong = await invoke('download_file_by_binary', { params: { filename: 'huge.bin', binary: huge } });
    // Fewer characters than the limit, more bytes: refused part way, while further pieces are
    // already under way.
    const wide = 'é'.repeat(70 * 1000 * 1000);
    const tooLongPartWay = await invoke('download_file_by_binary', { params: { filename: 'huge.bin', binary: wide } });
    // The call after it still goes through.
    const after = await invoke('download_file_by_binary', { params: { filename: 'after.bin', binary: [1] } });
    report({ tooLong, tooLongPartWay, after });
  `), (report) => report.body.tooLong);
  const tooLong = { err: 'the call\'s argument is too long: more than 134217728 bytes of text' };
  assert.deepEqual(r.tooLong, tooLong);
  assert.deepEqual(r.tooLongPartWay, tooLong);
  assert.deepEqual(r.after, { ok: null });
  assert.equal(existsSync(downloaded('huge.bin')), false);
});

const SEE_ALSO = seeAlso();
const PORT = 28740;

test('pages outside the configured host are refused; plugin calls are not allowed', async () => {
  const ipUrl = `http://127.0.0.1:${PORT}/ip`;
  s.pages['/ip'] = page(`
    report({ ip: {
      command: await invoke('download_file_by_binary', { params: { filename: 'ip.bin', binary: [1] } }),
      open: await outcome(window.__ORSEL__.open('https://example.invalid/ip')),
      fullscreen: await outcome(window.__ORSEL__.window.isFullscreen()),
      long: await invoke('download_file', { params: 'a'.repeat(2000000) }),
    } });
  `);
  const r = await visit(page(`
    report({ site: {
      command: await invoke('download_file_by_binary', { params: { filename: 'site.bin', binary: [1] } }),
      plugin: await invoke('plugin:window-state|save_window_state', {}),
    } });
    location.href = ${JSON.stringify(ipUrl)};
  `), (report) => report.body.ip);
  const site = s.reports.find((report) => report.body.site).body.site;
  assert.deepEqual(site, { command: { ok: null }, plugin: { err: 'Not allowed by the scope' } });
  const refused = { err: `Scope not defined for URL \`${ipUrl}\`${SEE_ALSO}` };
  // A long argument is refused at its first piece, with the same text.
  assert.deepEqual(r.ip, { command: refused, open: refused, fullscreen: refused, long: refused });
  assert.equal(existsSync(downloaded('site.bin')), true);
  assert.equal(existsSync(downloaded('ip.bin')), false);
});

test('open hands only web, mail and telephone addresses to the system\'s handler', async () => {
  const opened = await installOpenRecorder(s);
  const expected = ['https://example.invalid/', 'https://example.invalid/link',
    'mailto:someone@example.invalid'];
  // The handler runs in the program's process group, so the program runs until the recorder has
  // written: each open starts a program through gio, which takes seconds on a loaded machine.
  const recorded = async () => {
    await waitFor(() => opened().length >= expected.length, { what: 'the recorder', timeout: 60000 });
    await sleep(500);  // a second open of the link would land by now
  };
  const r = await visit(page(`
    const open = (url) => outcome(window.__ORSEL__.open(url));
    const results = {
      file: await open('file:///etc/passwd'),
      program: await open('/usr/bin/xterm'),
      notText: await open(5),
      https: await open('https://example.invalid/'),
    };
    // A link meant for a new window, which the application's own link handling opens too.
    document.body.insertAdjacentHTML('beforeend',
      '<a id="link" target="_blank" href="https://example.invalid/link">link</a>');
    document.getElementById('link').click();
    results.mail = await open('mailto:someone@example.invalid');
    report({ results });
  `), (report) => report.body.results, recorded);
  assert.deepEqual(r.results, {
    file: { err: 'only http, https, mailto and tel addresses can be opened: file:///etc/passwd' },
    program: { err: 'only http, https, mailto and tel addresses can be opened: /usr/bin/xterm' },
    notText: { err: 'invalid args for shell|open: `url` must be a string' },
    https: { ok: null },
    mail: { ok: null },
  });
  assert.deepEqual(opened().sort(), expected.sort());
});

test('the window handle: full screen on and off, and a drag with the mouse', async () => {
  s.pages['/'] = page(`
    const api = window.__ORSEL__.window;
    const resized = (done) => new Promise((resolve) => {
      const check = () => { if (done()) { removeEventListener('resize', check); resolve(); } };
      addEventListener('resize', check);
      check();
    });
    const full = { before: await outcome(api.isFullscreen()), notHeld: await outcome(api.startDragging()) };
    full.on = await outcome(api.setFullscreen(true));
    full.during = await outcome(api.isFullscreen());
    await resized(() => innerWidth === screen.width && innerHeight === screen.height);
    full.off = await outcome(api.setFullscreen(false));
    full.after = await outcome(api.isFullscreen());
    await resized(() => innerWidth < screen.width);
    document.body.style.cssText = 'margin:0;height:100vh';
    document.body.addEventListener('mousedown', async () => {
      report({ drag: await outcome(api.startDragging()) });
    });
    report({ full });
  `);
  const app = s.launch();
  try {
    const { full } = (await s.waitForReport((r) => r.body.full, { timeout: 60000 })).body;
    assert.deepEqual(full, {
      before: { ok: false },
      notHeld: { err: 'no mouse button is held on the page' },
      on: { ok: null },
      during: { ok: true },
      off: { ok: null },
      after: { ok: false },
    });

    const id = await s.waitForWindow('Orsel');
    const start = await s.geometry(id);
    const from = { x: start.x + 300, y: start.y + 300 };
    await s.x('xdotool', ['mousemove', String(from.x), String(from.y), 'mousedown', '1']);
    const { drag } = (await s.waitForReport((r) => r.body.drag)).body;
    assert.deepEqual(drag, { ok: null });
    // Up and to the left, away from the screen's edges, where the window manager would snap.
    for (let step = 1; step <= 10; step++) {
      await s.x('xdotool', ['mousemove', String(from.x - 10 * step), String(from.y - 5 * step)]);
    }
    await s.x('xdotool', ['mouseup', '1']);
    const moved = await waitFor(async () => {
      const g = await s.geometry(id);
      return g.x === start.x - 100 && g.y === start.y - 50 ? g : null;
    }, { what: 'the window to follow the drag', timeout: 10000 }).catch(() => s.geometry(id));
    assert.deepEqual([moved.x - start.x, moved.y - start.y], [-100, -50]);
  } finally {
    await app.stop();
  }
});
