// The shell's page-side behaviour on every page, from its page script alone: alert and
// Notification through the page API (confirm stays the engine's own), drag regions, and global
// shortcut and event handlers fed by the host's answers to "next press" and "next events". The
// host is a recording stand-in for the message handler whose answers each test sets; the real host is exercised in tests/e2e/page_behaviour.test.mjs.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser, startServer } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const bridgeScript = readFileSync(path.join(here, '..', '..', 'src', 'shell', 'bridge', 'bridge.js'), 'utf8');

// Records each call as [command, argsText] and answers from window.__answer(command, args): the
// reply text, or a Promise of it. The permission asked at start is `permission`'s reply.
const handlerStub = (permission) => `
  window.__calls = [];
  window.__answer = (command) => (command === 'notification|permission' ? ${JSON.stringify(permission)} : '1null');
  window.webkit = { messageHandlers: { orselBridge: { postMessage(message) {
    window.__calls.push([message[2], message[3]]);
    return Promise.resolve().then(() => window.__answer(message[2], message[3]));
  } } } };
`;

const html = `<!doctype html><html><body style="margin:0">
  <div id="region" data-orsel-drag-region style="height:100px">region</div>
  <div id="host" data-orsel-drag-region style="height:100px"><span id="child">child</span></div>
  <script>
    window.seen = [];
    for (const id of ['region', 'child']) document.getElementById(id).addEventListener('mousedown', () => seen.push(id));
    document.addEventListener('mousedown', (e) => seen.push('document:' + e.target.id), true);
  </script></body></html>`;

let browser;
let server;
const pages = [];
async function openPage(permission) {
  const context = await browser.newContext();
  await context.addInitScript(handlerStub(permission));
  await context.addInitScript(`${bridgeScript}("${'k'.repeat(64)}", "orselBridge");`);
  const page = await context.newPage();
  await page.goto(`${server.origin}/`);
  pages.push(context);
  return page;
}

before(async () => {
  browser = await launchBrowser();
  server = await startServer({ '/': html });
});
after(async () => {
  await browser?.close();
  await server?.close();
});

test('alert returns at once and refusals stay quiet; confirm is left to the engine', async () => {
  const page = await openPage('1"granted"');
  const answers = [];
  page.on('dialog', (dialog) => {
    answers.push([dialog.type(), dialog.message()]);
    dialog.type() === 'confirm' && dialog.message() === 'yes' ? dialog.accept() : dialog.dismiss();
  });
  const r = await page.evaluate(async () => {
    __calls.length = 0;
    const alerted = [alert('hi'), alert(), alert(12)];
    // The engine's confirm holds the call and gives the answer itself, not a promise.
    const confirmed = [confirm('yes'), confirm('no')];
    window.__answer = () => '0"Scope not defined"';
    alert('refused');
    await new Promise((resolve) => setTimeout(resolve, 50));
    return { alerted, confirmed, calls: __calls };
  });
  assert.deepEqual(r.alerted, [undefined, undefined, undefined]);
  assert.deepEqual(r.confirmed, [true, false]);
  assert.deepEqual(answers, [['confirm', 'yes'], ['confirm', 'no']]);
  assert.deepEqual(r.calls, [
    ['dialog|message', '{"text":"hi"}'],
    ['dialog|message', '{"text":""}'],
    ['dialog|message', '{"text":"12"}'],
    ['dialog|message', '{"text":"refused"}'],
  ]);
});

test('Notification goes through the page API with the permission the host gave', async () => {
  const cases = [
    // permission reply at start, send reply → what the page sees
    ['1"granted"', '1null', { permission: 'granted', event: 'show', sent: true }],
    ['1"granted"', '0"no service"', { permission: 'granted', event: 'error', sent: true }],
    ['1"denied"', '1null', { permission: 'denied', event: 'error', sent: false }],
    ['0"Scope not defined"', '1null', { permission: 'denied', event: 'error', sent: false }],
  ];
  for (const [permission, reply, expected] of cases) {
    const page = await openPage(permission);
    const r = await page.evaluate(async (sendReply) => {
      await new Promise((resolve) => setTimeout(resolve, 20));  // the answer to the start's question
      __calls.length = 0;
      window.__answer = () => sendReply;
      const n = new Notification('t', { body: 'b', tag: 'x' });
      const events = [];
      n.addEventListener('show', () => events.push('listener:show'));
      const event = await new Promise((resolve) => { n.onshow = () => resolve('show'); n.onerror = () => resolve('error'); });
      return { permission: Notification.permission, event, calls: __calls, fields: [n.title, n.body, n.tag], events };
    }, reply);
    assert.equal(r.permission, expected.permission, permission);
    assert.equal(r.event, expected.event, `${permission} ${reply}`);
    assert.deepEqual(r.fields, ['t', 'b', 'x']);
    assert.deepEqual(r.calls, expected.sent
      ? [['notification|send', '{"options":{"title":"t","body":"b","icon":""}}']] : []);
    if (r.event === 'show') assert.deepEqual(r.events, ['listener:show']);
  }
  const page = await openPage('1"denied"');
  assert.deepEqual(await page.evaluate(async () => {
    window.__answer = () => '1"granted"';
    const given = [];
    const asked = await Notification.requestPermission((p) => given.push(p));
    return [asked, Notification.permission, given, __calls.at(-1)];
  }), ['granted', 'granted', ['granted'], ['notification|request_permission', '{}']]);
});

test('a press on a drag region drags, a double press toggles maximize, and the page sees neither', async () => {
  const page = await openPage('1"granted"');
  await page.evaluate(() => { __calls.length = 0; });
  await page.mouse.click(50, 50);                       // region
  await page.mouse.dblclick(50, 50);                    // region, twice
  await page.mouse.click(50, 50, { button: 'right' });  // not the left button
  await page.mouse.click(10, 150);                      // the region's host, outside the child
  const child = await page.locator('#child').boundingBox();
  await page.mouse.click(child.x + child.width / 2, child.y + child.height / 2);
  const r = await page.evaluate(() => ({ calls: __calls.map((c) => c[0]), seen }));
  assert.deepEqual(r.calls, ['window|start_dragging', 'window|start_dragging', 'window|toggle_maximize',
    'window|start_dragging']);
  // Only the right press and the child's press reach the page.
  assert.deepEqual(r.seen, ['document:region', 'region', 'document:child', 'child']);
});

test('a global shortcut\'s handler runs for each press the host reports, until unregistered', async () => {
  const page = await openPage('1"granted"');
  const r = await page.evaluate(async () => {
    const presses = [];
    let press;
    __calls.length = 0;
    window.__answer = (command, args) => {
      if (command === 'global_shortcut|register') return `1${JSON.stringify(JSON.parse(args).accelerators.map((a) => `<${a}>`))}`;
      if (command === 'global_shortcut|unregister') return `1"<${JSON.parse(args).accelerator}>"`;
      if (command === 'global_shortcut|next') return new Promise((resolve) => { press = resolve; });
      return '1null';
    };
    const tick = () => new Promise((resolve) => setTimeout(resolve, 10));
    const g = __ORSEL__.globalShortcut;
    const notAFunction = await g.register('F1', 'x').catch((e) => e.message);
    await g.register(['F1', 'F2'], (text) => presses.push(text));
    await tick();
    press('1"<F2>"');
    await tick();
    press('1"<F1>"');
    await tick();
    await g.unregister('F1');
    press('1"<F1>"');  // reported after unregister: no handler any more
    await tick();
    await g.unregisterAll();
    press('1null');  // the host lets the page go once it holds nothing
    await tick();
    return { notAFunction, presses, calls: __calls.map((c) => c[0]) };
  });
  assert.equal(r.notAFunction, 'the handler must be a function');
  assert.deepEqual(r.presses, ['F2', 'F1']);
  assert.deepEqual(r.calls, ['global_shortcut|register', 'global_shortcut|next', 'global_shortcut|next',
    'global_shortcut|next', 'global_shortcut|unregister', 'global_shortcut|next',
    'global_shortcut|unregister_all']);
});

test('event handlers get what the host hands out, in order, until stopped; the questions go on as long as they must', async () => {
  const page = await openPage('1"granted"');
  const warnings = [];
  page.on('console', (message) => { if (message.type() === 'warning') warnings.push(message.text()); });
  const r = await page.evaluate(async () => {
    const got = [];
    let answerNext;
    let answerListen;
    __calls.length = 0;
    window.__answer = (command, args) => {
      const { event } = JSON.parse(args);
      if (command === 'event|next') return new Promise((resolve) => { answerNext = resolve; });
      if (command === 'event|listen' && event === 'late') return new Promise((resolve) => { answerListen = resolve; });
      if (command === 'event|listen' && event === 'bad name') return '0"invalid args for event|listen: bad"';
      return '1null';
    };
    const tick = () => new Promise((resolve) => setTimeout(resolve, 10));
    const batch = (...events) => '1' + JSON.stringify({ events, dropped: 0 });
    const item = (event, payload) => ({ event, windowLabel: 'wevo', payload });
    const e = __ORSEL__.event;

    const stopA = await e.listen('ping', (ev) => {
      got.push(['a', ev.payload]);
      if (ev.payload === 1) stopB();  // stops a later handler of the same event
      if (ev.payload === 1) e.listen('ping', (later) => got.push(['added', later.payload]));
    });
    const stopB = await e.listen('ping', (ev) => got.push(['b', ev.payload]));
    await e.once('ping', (ev) => got.push(['once', ev.payload]));
    await e.listen('boom', () => { throw new Error('handler fault'); });
    await e.listen('boom', (ev) => got.push(['after-fault', ev.payload]));
    const refused = await e.listen('bad name', () => got.push(['never'])).catch((err) => err);
    await tick();
    answerNext(batch(item('ping', 1), item('ping', 2), item('bad name', 0), item('boom', 3)));
    await tick();
    answerNext('1' + JSON.stringify({ events: [], dropped: 7 }));
    await tick();
    stopA();
    stopA();

    // The host knew of no listener when it answered, but a listen was answered meanwhile: ask
    // again. Without one, the questions stop.
    const nextCalls = () => __calls.filter((c) => c[0] === 'event|next').length;
    const late = e.listen('late', (ev) => got.push(['late', ev.payload]));
    await tick();
    const lateAnswered = answerListen;
    answerListen = undefined;
    const before = nextCalls();
    const pending = answerNext;
    lateAnswered('1null');
    await late;
    await tick();
    pending('1null');
    await tick();
    const askedAgain = nextCalls() - before;
    answerNext(batch(item('late', 'x')));
    await tick();
    const beforeQuiet = nextCalls();
    answerNext('1null');
    await tick();
    return { got, refused, askedAgain, afterQuiet: nextCalls() - beforeQuiet,
      calls: __calls.map((c) => c[0] === 'event|next' ? c[0] : c[0] + ' ' + JSON.parse(c[1]).event) };
  });
  assert.deepEqual(r.got, [['a', 1], ['once', 1], ['a', 2], ['added', 2], ['after-fault', 3], ['late', 'x']]);
  assert.deepEqual(warnings, ['Orsel: 7 events for this page were dropped: it fell behind']);
  assert.equal(r.refused, 'invalid args for event|listen: bad');
  assert.equal(r.askedAgain, 1);
  assert.equal(r.afterQuiet, 0);
  assert.deepEqual(r.calls.filter((c) => c !== 'event|next'), ['event|listen ping', 'event|listen ping',
    'event|listen ping', 'event|listen boom', 'event|listen boom', 'event|listen bad name',
    'event|unlisten ping', 'event|listen ping', 'event|unlisten ping', 'event|unlisten ping', 'event|listen late']);
});
