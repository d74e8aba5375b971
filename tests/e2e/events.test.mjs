// The event module in the real program: a page's listeners, emits to every window and to one,
// the shell's window events for a window the window manager resizes, moves and focuses, and a
// document that went away, for which the host keeps nothing.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { Session, drivenPage, seeAlso } from './harness.mjs';

const PORT = 29020;
const s = await Session.start('events');
after(() => s.close());

// until(test) waits in the page for test() to hold; seen collects events by listen().
const head = `<script>
  window.until = async (check, what = 'condition') => {
    const end = Date.now() + 30000;
    while (!check()) {
      if (Date.now() > end) throw new Error('never saw ' + what);
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
  };
  window.seen = [];
  window.record = (name) => __ORSEL__.event.listen(name, (e) => seen.push(e));
</script>`;
const page = drivenPage(s, { head });
const ipPage = drivenPage(s, { path: '/ip', head });

async function withProgram(body) {
  const app = s.launch();
  try {
    await page.ready(app.started);
    const id = await s.waitForWindow('Orsel');
    return await body(id, app);
  } finally {
    await app.stop();
  }
}

test('listen, once and emit; a stopped listener hears nothing more; refusals', async () => {
  await withProgram(async () => {
    const r = await page.run(`const got = [];
      const e = __ORSEL__.event;
      const stopA = await e.listen('ping', (ev) => got.push(['a', ev]));
      await e.once('ping', (ev) => got.push(['once', ev.payload]));
      await e.listen('ping', (ev) => got.push(['b', ev.payload]));
      await e.emit('ping', { n: 1 });
      await until(() => got.length >= 3, 'the first ping');
      stopA();
      stopA();
      await e.emit('ping', { n: 2 });
      await e.emitTo('wevo', 'ping', [3]);
      await until(() => got.length >= 5, 'the later pings');
      return got`);
    assert.deepEqual(r, { ok: [
      ['a', { event: 'ping', windowLabel: 'wevo', payload: { n: 1 } }],
      ['once', { n: 1 }],
      ['b', { n: 1 }],
      ['b', { n: 2 }],
      ['b', [3]],
    ] });

    const refused = await page.run(`const e = __ORSEL__.event;
      const outcome = (p) => p.then(() => 'done', (err) => (err instanceof Error ? 'Error: ' + err.message : err));
      return {
        spaced: await outcome(e.listen('two words', () => {})),
        empty: await outcome(e.emit('', 1)),
        long: await outcome(e.listen('x'.repeat(129), () => {})),
        notAFunction: await outcome(e.listen('fine', 'handler')),
        shellOwn: await outcome(e.emit('orsel://resized', { width: 1 })),
        unknownWindow: await outcome(e.emitTo('nowhere', 'ping', 1)),
        bigPayload: await outcome(e.emit('ping', 'x'.repeat(1100000))),
        listenShellOwn: await outcome(e.listen('orsel://moved', () => {}).then((stop) => stop())),
      }`);
    const invalid = (op, why) => `invalid args for event|${op}: ${why}`;
    const charset = 'the event name may hold only letters, digits, "-", "/", ":", "_" and "."';
    assert.deepEqual(refused, { ok: {
      spaced: invalid('listen', charset),
      empty: invalid('emit', 'the event name is empty'),
      long: invalid('listen', 'the event name is longer than 128 characters'),
      notAFunction: 'Error: the handler must be a function',
      shellOwn: invalid('emit', 'event names beginning with orsel:// are the shell\'s own; a page cannot emit them'),
      unknownWindow: 'no window is labelled "nowhere"',
      bigPayload: 'the event payload is larger than 1 MiB as JSON',
      listenShellOwn: 'done',
    } });
  });
});

test('the window\'s own events: resized, moved, blur and focus, in physical pixels', async () => {
  await withProgram(async (id) => {
    assert.deepEqual(await page.run(`for (const name of ['resized', 'moved', 'focus', 'blur'])
        await record('orsel://' + name);
      return seen.length`), { ok: 0 });

    await s.x('xdotool', ['windowsize', id, '640', '480']);
    const resized = await page.run(`await until(() => seen.some((e) => e.event === 'orsel://resized'
        && e.payload.width === 640 && e.payload.height === 480), 'the resize');
      return seen.find((e) => e.event === 'orsel://resized' && e.payload.width === 640)`);
    assert.deepEqual(resized, { ok: { event: 'orsel://resized', windowLabel: 'wevo',
      payload: { width: 640, height: 480 } } });

    const before = await page.run(`const moves = seen.filter((e) => e.event === 'orsel://moved');
      return moves.length ? moves.at(-1).payload : null`);
    await s.x('xdotool', ['windowmove', id, '37', '41']);
    const moved = await page.run(`const before = ${JSON.stringify(before.ok)};
      const fresh = (e) => e.event === 'orsel://moved' &&
        (!before || e.payload.x !== before.x || e.payload.y !== before.y);
      await until(() => seen.some(fresh), 'the move');
      return seen.filter(fresh).at(-1).payload`);
    assert.ok(Number.isInteger(moved.ok.x) && Number.isInteger(moved.ok.y), JSON.stringify(moved));

    await s.x('xdotool', ['windowactivate', id]).catch(() => {});
    await s.x('xdotool', ['windowminimize', id]);
    assert.deepEqual(await page.run(`await until(() => seen.some((e) => e.event === 'orsel://blur'), 'blur');
      return seen.find((e) => e.event === 'orsel://blur')`),
    { ok: { event: 'orsel://blur', windowLabel: 'wevo', payload: null } });
    await page.run('seen.length = 0; return null');
    await s.x('xdotool', ['windowactivate', id]).catch(() => {});
    assert.deepEqual(await page.run(`await until(() => seen.some((e) => e.event === 'orsel://focus'), 'focus');
      return seen.find((e) => e.event === 'orsel://focus').payload`), { ok: null });
  });
});

test('a close request reaches no further than the page: the window still closes', async () => {
  await withProgram(async (id, app) => {
    await page.run(`await record('orsel://close-requested'); return null`);
    await s.x('wmctrl', ['-c', 'Orsel']);
    const done = await s.waitExit(app);
    assert.equal(done.code, 0, done.stderr);
  });
});

test('a reloaded page\'s listeners are gone and the host keeps nothing for them', async () => {
  await withProgram(async () => {
    await page.run(`await record('ping'); await record('orsel://resized'); return null`);
    const reloaded = Date.now();
    await page.run('setTimeout(() => location.reload(), 50); return null');
    await page.ready(reloaded);
    // The new document listens to nothing: whatever is emitted now is kept for no one, so the
    // host's answer to the next-events question is null at once, not the old listeners' events.
    const r = await page.run(`for (let i = 0; i < 3; i++) await __ORSEL__.event.emit('ping', i);
      return await __ORSEL__.invoke('event|next', {})`);
    assert.deepEqual(r, { ok: null });
    // And the new document's own listener hears the next one.
    assert.deepEqual(await page.run(`await record('ping');
      await __ORSEL__.event.emit('ping', 'again');
      await until(() => seen.length > 0, 'the ping');
      return seen.map((e) => e.payload)`), { ok: ['again'] });
  });
});

test('a page of another host is refused the event module', async () => {
  await withProgram(async () => {
    const ipUrl = `http://127.0.0.1:${PORT}/ip`;
    const loaded = Date.now();
    await page.run(`setTimeout(() => { location.href = ${JSON.stringify(ipUrl)}; }, 100); return null`);
    await ipPage.ready(loaded);
    const r = await ipPage.run(`const refusal = (p) => p.then(() => 'done', (e) => e);
      const e = __ORSEL__.event;
      return [await refusal(e.listen('ping', () => {})), await refusal(e.emit('ping', 1)),
              await refusal(e.emitTo('wevo', 'ping', 1))]`);
    const text = `Scope not defined for URL \`${ipUrl}\`${seeAlso()}`;
    assert.deepEqual(r, { ok: [text, text, text] });
  });
});
