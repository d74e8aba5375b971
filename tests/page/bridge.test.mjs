// The shell's page script on its own, in front of a stand-in message handler: how replies settle
// the page's promise (a reply let go unanswered leaves it pending), how long argument texts are
// cut into pieces, the messages of the shell's own calls, and which clicked links it opens. The
// real handler is exercised end to end in tests/e2e/bridge.test.mjs.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser, startServer } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const bridgeScript = readFileSync(path.join(here, '..', '..', 'src', 'shell', 'bridge', 'bridge.js'), 'utf8');
const KEY = 'k'.repeat(64);
const PIECE = 349525;  // UTF-16 units: at most 1 MiB of UTF-8
const WINDOW = 4;  // pieces under way at once
const IN_FLIGHT = 256;  // calls under way at once

// Records every message and answers it from window.__answer(message), a Promise or a value.
const handlerStub = `
  window.__messages = [];
  window.__answer = () => undefined;
  window.webkit = { messageHandlers: { orselBridge: { postMessage(message) {
    window.__messages.push(message);
    return Promise.resolve().then(() => window.__answer(message));
  } } } };
`;

let browser;
let server;
let page;
let firstMessages;

before(async () => {
  browser = await launchBrowser();
  server = await startServer({ '/': '<!doctype html><html><body>bridge</body></html>' });
  const context = await browser.newContext();
  await context.addInitScript(handlerStub);
  await context.addInitScript(`${bridgeScript}(${JSON.stringify(KEY)}, "orselBridge");`);
  page = await context.newPage();
  await page.goto(`${server.origin}/`);
  firstMessages = await page.evaluate(() => window.__messages);
});

after(async () => {
  await browser?.close();
  await server?.close();
});

test('replies settle the call, a call let go stays pending, a refusal rejects', async () => {
  const outcomes = await page.evaluate(async () => {
    // Settled, or still pending once every reply and its reactions have run.
    const state = (p) => Promise.race([
      p.then((ok) => ({ ok }), (err) => ({ err: err instanceof Error ? `Error: ${err.message}` : err })),
      new Promise((resolve) => setTimeout(() => resolve('pending'), 50)),
    ]);
    const replies = {
      fulfil: '1{"a":[1,"x"]}',
      null: '1null',
      reject: '0"command x not found"',
      released: undefined,
      empty: '',
    };
    const results = {};
    window.__messages = [];
    for (const [name, reply] of Object.entries(replies)) {
      window.__answer = () => reply;
      results[name] = await state(window.__ORSEL__.invoke(name, { params: 1 }));
    }
    window.__answer = () => Promise.reject(new Error('refused'));
    results.refused = await state(window.__ORSEL__.invoke('x', {}));
    const cyclic = {};
    cyclic.self = cyclic;
    results.cyclic = await state(window.__ORSEL__.invoke('x', cyclic));
    return { results, messages: window.__messages };
  });
  const { cyclic, ...settled } = outcomes.results;
  assert.match(cyclic.err, /^Error: /);
  assert.deepEqual(settled, {
    fulfil: { ok: { a: [1, 'x'] } },
    null: { ok: null },
    reject: { err: 'command x not found' },
    released: 'pending',
    empty: 'pending',
    refused: { err: 'Error: refused' },
  });
  assert.deepEqual(outcomes.messages[0], ['call', KEY, 'fulfil', '{"params":1}']);
  assert.equal(outcomes.messages.length, 6, 'the cyclic argument object sends nothing');
});

test('a long argument text goes in pieces that join to the whole text', async () => {
  const cases = [
    { name: 'exactly one piece', text: 'a'.repeat(PIECE - 2) },
    { name: 'one more than a piece', text: 'a'.repeat(PIECE - 1) },
    { name: 'pair across the cut', text: 'a'.repeat(PIECE - 2) + '\u{1F600}' + 'b'.repeat(PIECE + 5) },
    { name: 'pair after the cut', text: 'a'.repeat(PIECE - 1) + '\u{1F600}' + 'é'.repeat(2 * PIECE) },
  ];
  for (const { name, text } of cases) {
    const messages = await page.evaluate(async (args) => {
      window.__messages = [];
      window.__answer = (m) => (m[0] === 'part' ? '' : '1null');
      await window.__ORSEL__.invoke('download_file', args);
      return window.__messages;
    }, text);
    const whole = JSON.stringify(text);
    const last = messages.at(-1);
    const parts = messages.slice(0, -1);
    const id = parts[0]?.[2];
    assert.equal(parts.map((m) => m[3]).join('') + last[3], whole, name);
    for (const [i, m] of parts.entries()) {
      assert.deepEqual(m.slice(0, 3), ['part', KEY, id], name);
      assert.deepEqual(m.slice(4), i === 0 ? [whole.length, 'download_file'] : [], name);
      assert.ok(m[3].length <= PIECE, name);
      assert.ok(!/[\ud800-\udbff]$/.test(m[3]), `${name}: no piece ends inside a pair`);
    }
    assert.deepEqual(last.slice(0, 3), ['call', KEY, 'download_file'], name);
    assert.deepEqual(last.slice(4), parts.length ? [id] : [], name);
  }
});

test('a piece answered with a refusal ends the call with that refusal', async () => {
  // Pieces go without waiting for each answer, so a few may already be under way after the
  // refused one; their answers change nothing and no last piece follows.
  const cases = [
    { name: 'first piece', refuseAt: 0 },
    { name: 'third piece', refuseAt: 2 },
    { name: 'sixth piece', refuseAt: 5 },
    { name: 'first piece, by an error', refuseAt: 0, error: true },
  ];
  for (const { name, refuseAt, error } of cases) {
    const r = await page.evaluate(async ({ at, piece, error }) => {
      window.__messages = [];
      window.__answer = (m) => {
        if (m[0] !== 'part') return '1null';
        const index = window.__messages.indexOf(m);
        if (index === at) return error ? Promise.reject(new Error('malformed message')) : '0"too long"';
        // The pieces after a refusal find no transfer on the host.
        return index > at ? '0"unknown transfer"' : '';
      };
      const outcome = await window.__ORSEL__.invoke('x', { text: 'a'.repeat(10 * piece) })
        .then((ok) => ({ ok }), (err) => ({ err: err instanceof Error ? `Error: ${err.message}` : err }));
      await new Promise((resolve) => setTimeout(resolve, 50));
      return { outcome, kinds: window.__messages.map((m) => m[0]) };
    }, { at: refuseAt, piece: PIECE, error });
    assert.deepEqual(r.outcome, { err: error ? 'Error: malformed message' : 'too long' }, name);
    assert.ok(r.kinds.every((kind) => kind === 'part'), `${name}: no last piece`);
    assert.ok(r.kinds.length > refuseAt && r.kinds.length <= refuseAt + WINDOW,
      `${name}: ${r.kinds.length} pieces sent`);
  }
});

test('a long reply is taken in pieces and settles the call with the whole value', async () => {
  const r = await page.evaluate(async () => {
    const text = 'é😀'.repeat(10);
    const pieces = { '+': ['1{"b":{"$bytes":"AP/+"},"t":"', text.slice(0, 7)], '.': [text.slice(7), '"}'] };
    const run = async (more) => {
      window.__messages = [];
      let taken = 0;
      window.__answer = (m) => (m[0] === 'call' ? '27' : more(taken++));
      const settled = await Promise.race([
        window.__ORSEL__.invoke('fs|read_file', {}).then((ok) => ({ ok }), (err) => ({ err: String(err) })),
        new Promise((resolve) => setTimeout(() => resolve('pending'), 200)),
      ]);
      return { settled, messages: window.__messages.map((m) => m.slice(0, 1).concat(m.slice(2))) };
    };
    const whole = await run((i) => [
      '+' + pieces['+'][0], '+' + pieces['+'][1], '+' + pieces['.'][0], '.' + pieces['.'][1]][i]);
    const value = whole.settled.ok;
    return {
      whole: { bytes: value && Array.from(value.b), same: value && value.t === text,
               messages: whole.messages },
      // The host no longer holds it: the call stays pending, as one let go unanswered.
      lost: (await run(() => undefined)).settled,
      refused: (await run(() => Promise.reject(new Error('unknown reply')))).settled,
    };
  });
  assert.deepEqual(r.whole, {
    bytes: [0, 255, 254],
    same: true,
    messages: [['call', 'fs|read_file', '{}'], ['more', '7'], ['more', '7'], ['more', '7'], ['more', '7']],
  });
  assert.equal(r.lost, 'pending');
  assert.deepEqual(r.refused, { err: 'Error: unknown reply' });
});

test('long bytes go apart after the call, as a copy taken at the call', async () => {
  const r = await page.evaluate(async () => {
    const bytes = new Uint8Array(2 * 786432 + 5);
    for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 131) & 255;
    const binary = (list) => { let s = ''; for (let i = 0; i < list.length; i += 8192) s += String.fromCharCode(...list.subarray(i, i + 8192)); return s; };
    const expected = btoa(binary(bytes));
    window.__messages = [];
    // The host answers the call once it has taken every piece.
    let taken = 0;
    let done;
    const answered = new Promise((resolve) => { done = resolve; });
    window.__answer = (m) => {
      if (m[0] === 'call') return answered;
      if (++taken === 3) done('1null');
      return '';
    };
    const written = window.__ORSEL__.fs.writeFile('/x', bytes, { append: true });
    bytes.fill(0);  // after the call: not what it sends
    const result = await written;
    const pieces = window.__messages.filter((m) => m[0] === 'bytes');
    const call = window.__messages[0];
    return {
      result,
      joined: pieces.map((m) => m[3]).join('') === expected,
      shapes: pieces.map((m) => [m.length, m[2] === call[5]]),
      call: [call[0], call.length, call[2], call[3], call[4], call[6]],
    };
  });
  assert.equal(r.result, null);
  assert.ok(r.joined, 'the pieces join into the base64 of the bytes at the call');
  assert.deepEqual(r.shapes, [[4, true], [4, true], [4, true]]);
  assert.deepEqual(r.call,
    ['call', 7, 'fs|write_file', '{"path":"/x","options":{"append":true}}', '', 2 * 786432 + 5]);
});

test('a call with long bytes settles with its own answer, and sending stops once it failed', async () => {
  const r = await page.evaluate(async () => {
    const refused = '0"path not allowed on the configured scope: /x"';
    const run = async (answerCall, answerPiece) => {
      window.__messages = [];
      let pieces = 0;
      let done;
      const call = new Promise((resolve) => { done = resolve; });
      window.__answer = (m) => (m[0] === 'call' ? call : answerPiece(++pieces, done));
      const settled = await Promise.race([
        window.__ORSEL__.fs.writeFile('/x', new Uint8Array(20 * 786432)).then((ok) => ({ ok }),
          (err) => ({ err: String(err) })),
        new Promise((resolve) => setTimeout(() => resolve('pending'), 1000)),
      ]);
      return { settled, pieces: window.__messages.filter((m) => m[0] === 'bytes').length };
    };
    return {
      // The call is rejected while its pieces are under way: they are refused from then on.
      failed: await run(null, (n, done) => {
        if (n === 2) done(refused);
        return n >= 2 ? '0"unknown transfer"' : '';
      }),
      // A refused piece that the call's answer overtakes: the call's answer says why.
      refusedFirst: await run(null, (n, done) => {
        if (n === 3) setTimeout(() => done(refused), 30);
        return n >= 3 ? '0"unknown transfer"' : '';
      }),
      // The host lets the call go unanswered and refuses its pieces: the refusal is all there is.
      unanswered: await run(null, (n, done) => {
        done(undefined);
        return '0"unknown transfer"';
      }),
    };
  });
  assert.deepEqual(r.failed.settled, { err: 'path not allowed on the configured scope: /x' });
  assert.ok(r.failed.pieces < 8, `${r.failed.pieces} pieces sent`);
  assert.deepEqual(r.refusedFirst.settled, { err: 'path not allowed on the configured scope: /x' });
  assert.ok(r.refusedFirst.pieces < 8, `${r.refusedFirst.pieces} pieces sent`);
  assert.deepEqual(r.unanswered.settled, { err: 'unknown transfer' });
});

test('a long bytes reply is taken by piece index, several at once, into one Uint8Array', async () => {
  const r = await page.evaluate(async () => {
    const bytes = Array.from({ length: 10 }, (_, i) => (i * 77) & 255);
    const base64 = (list) => btoa(String.fromCharCode(...list));
    const run = async (piece) => {
      window.__messages = [];
      let unanswered = 0;
      let mostUnanswered = 0;
      window.__answer = (m) => {
        if (m[0] === 'call') return '3["9",10,3]';
        mostUnanswered = Math.max(mostUnanswered, ++unanswered);
        // Answered in reverse order of asking, as the host's answers may overtake each other.
        return new Promise((resolve) => setTimeout(resolve, 40 - 10 * m[3]))
          .then(() => { unanswered--; return piece(m[3]); });
      };
      const settled = await Promise.race([
        window.__ORSEL__.fs.readFile('/x').then((ok) => ({ ok: Array.from(ok) }), (err) => ({ err: String(err) })),
        new Promise((resolve) => setTimeout(() => resolve('pending'), 300)),
      ]);
      return { settled, mostUnanswered, messages: window.__messages.map((m) => m.slice(0, 1).concat(m.slice(2))) };
    };
    return {
      bytes,
      whole: await run((i) => base64(bytes.slice(3 * i, 3 * i + 3))),
      // The host no longer holds it: the call stays pending, as one let go unanswered.
      lost: (await run(() => undefined)).settled,
      short: (await run((i) => base64(bytes.slice(3 * i, 3 * i + 2)))).settled,
      // A piece the host could not read rejects the call with the host's text.
      unread: (await run((i) => (i === 2 ? '!"/x: the file changed while it was read"'
        : base64(bytes.slice(3 * i, 3 * i + 3))))).settled,
    };
  });
  assert.deepEqual(r.whole.settled, { ok: r.bytes });
  assert.deepEqual(r.whole.messages, [['call', 'fs|read_file', '{"path":"/x"}'],
    ['more', '9', 0], ['more', '9', 1], ['more', '9', 2], ['more', '9', 3]]);
  assert.equal(r.whole.mostUnanswered, 4);
  assert.equal(r.lost, 'pending');
  assert.match(r.short.err, /malformed reply/);
  assert.deepEqual(r.unread, { err: '/x: the file changed while it was read' });
});

test('the shell\'s own calls: page-load notice, open and the window handle', async () => {
  const r = await page.evaluate(async () => {
    window.__messages = [];
    window.__answer = (m) => (m[2] === 'window|is_fullscreen' ? '1true' : '1null');
    const api = window.__ORSEL__;
    const answers = [
      await api.open('https://example.invalid/a'),
      await api.window.startDragging(),
      await api.window.isFullscreen(),
      await api.window.setFullscreen(1),
      await api.window.setFullscreen(),
    ];
    return { answers, messages: window.__messages, frozen: Object.isFrozen(api.window) };
  });
  // Each new document: the notice, and the notification permission, asked as the script starts.
  assert.deepEqual(firstMessages, [
    ['call', KEY, 'shell|page_loaded', JSON.stringify({ url: `${server.origin}/` })],
    ['call', KEY, 'notification|permission', '{}'],
  ]);
  assert.deepEqual(r.answers, [null, null, true, null, null]);
  assert.deepEqual(r.messages.map((m) => m.slice(2)), [
    ['shell|open', '{"url":"https://example.invalid/a"}'],
    ['window|start_dragging', '{}'],
    ['window|is_fullscreen', '{}'],
    ['window|set_fullscreen', '{"fullscreen":true}'],
    ['window|set_fullscreen', '{"fullscreen":false}'],
  ]);
  assert.equal(r.frozen, true);
});

test('module namespaces send their operation with named arguments; bytes come back as Uint8Array', async () => {
  const r = await page.evaluate(async () => {
    window.__messages = [];
    const replies = {
      'app|get_name': '1{"$bytes":"AP/+"}',
      'app|get_version': '1{"$bytes":"AP/+","more":1}',
      'os|platform': '1{"nested":[{"$bytes":""}]}',
    };
    window.__answer = (m) => replies[m[2]] ?? '1null';
    const api = window.__ORSEL__;
    const bytes = await api.app.getName();
    const notBytes = await api.app.getVersion();
    const nested = await api.os.platform();
    return {
      bytes: [bytes instanceof Uint8Array, Array.from(bytes)],
      notBytes,
      nested: [nested.nested[0] instanceof Uint8Array, nested.nested[0].length],
      messages: window.__messages.map((m) => m.slice(2)),
    };
  });
  assert.deepEqual(r.bytes, [true, [0, 255, 254]]);
  assert.deepEqual(r.notBytes, { $bytes: 'AP/+', more: 1 });
  assert.deepEqual(r.nested, [true, 0]);
  assert.deepEqual(r.messages, [['app|get_name', '{}'], ['app|get_version', '{}'], ['os|platform', '{}']]);
});

test('a clicked link meant for a new window goes to open, only once, and not when it became a command', async () => {
  const links = `
    <a id="https" target="_blank" href="https://example.invalid/x">x</a>
    <a id="mailto" target="_blank" href="mailto:a@example.invalid">m</a>
    <a id="tel" target="_blank" href="tel:+100">t</a>
    <a id="relative" target="_blank" href="/r?q=1">r</a>
    <a id="nested" target="_blank" href="https://example.invalid/n"><b><i>n</i></b></a>
    <a id="cancelled" target="_blank" href="https://example.invalid/c"
       onclick="event.preventDefault()">c</a>
    <a id="opened" target="_blank" href="https://example.invalid/o">o</a>
    <a id="other" target="_blank" href="https://example.invalid/p">p</a>
    <a id="downloaded" target="_blank" href="/files/d.pdf">d</a>
    <a id="ftp" target="_blank" href="ftp://example.invalid/f">f</a>
    <a id="script" target="_blank" href="javascript:void 0">s</a>
    <a id="none" href="https://example.invalid/none">none</a>
    <a id="self" target="_self" href="https://example.invalid/self">self</a>
    <a id="nohref" target="_blank">nohref</a>`;
  await page.evaluate((html) => {
    document.body.innerHTML = html;
    // The page's own scripts may open a link themselves during the same click.
    document.addEventListener('click', (e) => {
      if (e.target.id === 'opened') window.__ORSEL__.open(e.target.href);
      if (e.target.id === 'other') window.__ORSEL__.open('https://example.invalid/elsewhere');
      // As the event script does with a link to a file: the click becomes a download.
      if (e.target.id === 'downloaded') {
        e.preventDefault();
        window.__ORSEL__.invoke('download_file', { params: { url: e.target.href, filename: 'd.pdf' } });
      }
    }, true);
    // Last in line: notes what the click came to and keeps the page where it is.
    window.addEventListener('click', (e) => {
      window.__prevented = e.defaultPrevented;
      e.preventDefault();
    });
  }, links);

  const click = async (selector) => {
    await page.evaluate(() => { window.__messages = []; window.__prevented = undefined; });
    await page.click(selector);
    return page.evaluate(() => ({
      opened: window.__messages.filter((m) => m[2] === 'shell|open').map((m) => JSON.parse(m[3]).url),
      prevented: window.__prevented,
    }));
  };
  const cases = [
    ['#https', ['https://example.invalid/x'], true],
    ['#mailto', ['mailto:a@example.invalid'], true],
    ['#tel', ['tel:+100'], true],
    ['#relative', [`${server.origin}/r?q=1`], true],
    ['#nested i', ['https://example.invalid/n'], true],
    ['#cancelled', ['https://example.invalid/c'], true],
    ['#opened', ['https://example.invalid/o'], true],
    ['#other', ['https://example.invalid/elsewhere', 'https://example.invalid/p'], true],
    ['#downloaded', [], true],
    ['#ftp', [], false],
    ['#script', [], false],
    ['#none', [], false],
    ['#self', [], false],
    ['#nohref', [], false],
  ];
  for (const [selector, opened, prevented] of cases) {
    assert.deepEqual(await click(selector), { opened, prevented }, selector);
  }

  // A base element that names _blank sends links without a target of their own.
  await page.evaluate(() => {
    const base = document.createElement('base');
    base.target = '_blank';
    document.head.append(base);
  });
  assert.deepEqual(await click('#none'), { opened: ['https://example.invalid/none'], prevented: true });
  assert.deepEqual(await click('#self'), { opened: [], prevented: false });
});

test('calls beyond those under way wait and go in order; long calls stop holding them up', async () => {
  // The page's clock stands still until the test moves it, so no call becomes long by chance.
  const own = await browser.newContext();
  await own.addInitScript(`window.__now = 0; Performance.prototype.now = () => window.__now;`);
  await own.addInitScript(handlerStub);
  await own.addInitScript(`${bridgeScript}(${JSON.stringify(KEY)}, "orselBridge");`);
  const ownPage = await own.newPage();
  await ownPage.goto(`${server.origin}/`);
  const r = await ownPage.evaluate(async (limit) => {
    const api = window.__ORSEL__;
    const tick = () => new Promise((resolve) => setTimeout(resolve, 0));
    const held = [];
    window.__messages = [];
    window.__answer = () => new Promise((resolve) => held.push(() => resolve('1null')));
    const calls = [];
    for (let i = 0; i < 3 * limit; i++) calls.push(api.invoke(`c${i}`, {}));
    await tick();
    const first = window.__messages.length;
    // The long-open waits are never held back.
    api.invoke('event|next', {});
    const withNext = window.__messages.length;
    window.__answer = () => '1null';
    while (held.length) held.shift()();
    await Promise.all(calls);
    await tick();
    const order = window.__messages.map((m) => m[2]).filter((c) => c !== 'event|next');

    // Calls that stay under way (a dialog, a slow fetch) hold the rest back only for a while.
    window.__messages = [];
    window.__answer = (m) => (m[2].startsWith('long') ? new Promise(() => {}) : '1null');
    for (let i = 0; i < limit; i++) api.invoke(`long${i}`, {});
    const after = api.invoke('after', {}).then(() => 'answered');
    await new Promise((resolve) => setTimeout(resolve, 200));
    const heldBack = window.__messages.length;
    window.__now += 100;
    const outcome = await Promise.race([after,
      new Promise((resolve) => setTimeout(() => resolve('held back'), 10000))]);
    return { first, withNext, order, heldBack, outcome };
  }, IN_FLIGHT);
  await own.close();
  assert.equal(r.first, IN_FLIGHT, 'calls under way at first');
  assert.equal(r.withNext, IN_FLIGHT + 1, 'the wait for the next event goes at once');
  assert.deepEqual(r.order, Array.from({ length: 3 * IN_FLIGHT }, (_, i) => `c${i}`));
  assert.equal(r.heldBack, IN_FLIGHT, 'the call after the long ones waits while they are young');
  assert.equal(r.outcome, 'answered');
});
