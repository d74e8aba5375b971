// The toast script (window.wevoToast) and the custom script, in headless Chromium with a fake
// clock so the 3 s + 0.5 s schedule is stepped through exactly.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, newContext, startServer } from './harness.mjs';

const STYLE =
  'max-width:60%;min-width: 80px;padding:0 12px;height: 32px;color: rgb(255, 255, 255);' +
  'line-height: 32px;text-align: center;border-radius: 8px;position: fixed; bottom:24px;' +
  'right: 28px;z-index: 999999;background: rgba(0, 0, 0,.8);font-size: 13px;';

// Records every style text assigned as a whole, before any page script runs.
const cssTextSpy = `
  (() => {
    const d = Object.getOwnPropertyDescriptor(CSSStyleDeclaration.prototype, 'cssText');
    window.__styles = [];
    Object.defineProperty(CSSStyleDeclaration.prototype, 'cssText', {
      configurable: true,
      get() { return d.get.call(this); },
      set(v) { window.__styles.push(v); d.set.call(this, v); },
    });
  })();`;

const PAGE = `<!doctype html><html><head><script>
  window.__atHead = typeof window.wevoToast;
</script></head><body><p id="content">page</p></body></html>`;

let browser;
let server;
before(async () => {
  browser = await launchBrowser();
  server = await startServer({ '/': PAGE });
});
after(async () => {
  await browser?.close();
  await server?.close();
});

async function openPage({ scripts = ['toast'], spy = false } = {}) {
  const context = await newContext(browser, { scripts });
  if (spy) await context.addInitScript(cssTextSpy);
  const page = await context.newPage();
  // Paused: page time moves only when the test steps it.
  await page.clock.install({ time: new Date('2030-01-01T00:00:00Z') });
  await page.goto(server.origin + '/');
  await page.clock.pauseAt(new Date('2030-01-01T00:01:00Z'));
  return { context, page };
}

const boxes = (page) => page.evaluate(() => [...document.querySelectorAll('body > div')].map((b) => ({
  html: b.innerHTML, opacity: b.style.opacity, transition: b.style.transition,
})));

test('wevoToast exists only once the document is ready and adds one styled box', async () => {
  const { context, page } = await openPage({ spy: true });
  assert.equal(await page.evaluate(() => window.__atHead), 'undefined');
  assert.equal(await page.evaluate(() => typeof window.wevoToast), 'function');

  await page.evaluate(() => wevoToast('<b>bold</b> and <i x="1">a tag'));
  const seen = await page.evaluate(() => {
    const box = document.body.lastElementChild;
    const cs = getComputedStyle(box);
    return {
      tag: box.tagName,
      styles: window.__styles,
      bold: box.querySelector('b')?.textContent,
      italic: !!box.querySelector('i'),
      computed: [cs.position, cs.bottom, cs.right, cs.height, cs.lineHeight, cs.zIndex,
        cs.backgroundColor, cs.color, cs.fontSize, cs.borderTopLeftRadius, cs.textAlign],
    };
  });
  assert.equal(seen.tag, 'DIV');
  assert.deepEqual(seen.styles, [STYLE]);
  assert.equal(seen.bold, 'bold');
  assert.ok(seen.italic, 'a less-than sign followed by letters is markup');
  assert.deepEqual(seen.computed, ['fixed', '24px', '28px', '32px', '32px', '999999',
    'rgba(0, 0, 0, 0.8)', 'rgb(255, 255, 255)', '13px', '8px', 'center']);
  await context.close();
});

test('a box stays 3 s, fades for 0.5 s, then is removed; each box keeps its own schedule', async () => {
  const { context, page } = await openPage();
  await page.evaluate(() => wevoToast('first'));
  await page.clock.runFor(1000);
  await page.evaluate(() => wevoToast('second'));

  // Both at exactly the same place, the later one on top.
  const placed = await page.evaluate(() => {
    const [a, b] = document.querySelectorAll('body > div');
    const ra = a.getBoundingClientRect();
    const rb = b.getBoundingClientRect();
    const top = document.elementFromPoint(rb.right - 2, rb.top + 2);
    return { same: ra.right === rb.right && ra.bottom === rb.bottom, top: top.textContent };
  });
  assert.deepEqual(placed, { same: true, top: 'second' });

  // Times since the first call; the second came at 1000 ms.
  const steps = [
    [1999, [['first', ''], ['second', '']]],  // 2999
    [1, [['first', '0'], ['second', '']]],    // 3000: the first fades
    [499, [['first', '0'], ['second', '']]],  // 3499
    [1, [['second', '']]],                    // 3500: the first is gone
    [499, [['second', '']]],                  // 3999
    [1, [['second', '0']]],                   // 4000: the second fades
    [499, [['second', '0']]],                 // 4499
    [1, []],                                  // 4500: the second is gone
  ];
  for (const [ms, expected] of steps) {
    await page.clock.runFor(ms);
    const now = await boxes(page);
    assert.deepEqual(now.map((b) => [b.html, b.opacity]), expected, `after ${ms} more ms`);
    for (const b of now.filter((x) => x.opacity === '0')) {
      assert.equal(b.transition, 'transform 0.5s ease-in, opacity 0.5s ease-in');
    }
  }
  assert.equal(await page.locator('#content').textContent(), 'page');
  await context.close();
});

test('the box is at least 80 px wide, at most 60 % of the viewport, and 32 px high', async () => {
  const { context, page } = await openPage();
  const sizes = await page.evaluate(() => {
    wevoToast('a');
    wevoToast('word '.repeat(400));
    const [small, wide] = document.querySelectorAll('body > div');
    return {
      small: [small.getBoundingClientRect().width, small.getBoundingClientRect().height],
      wide: [wide.getBoundingClientRect().width, wide.getBoundingClientRect().height],
      overflow: wide.scrollHeight > wide.clientHeight,
      centred: getComputedStyle(small).textAlign,
    };
  });
  assert.deepEqual(sizes.small, [80 + 24, 32]);
  assert.deepEqual(sizes.wide, [1200 * 0.6 + 24, 32]);
  assert.ok(sizes.overflow, 'further lines run below the box');
  await context.close();
});

test('the custom script changes nothing in the page', async () => {
  const snapshot = async (scripts) => {
    const context = await newContext(browser, { scripts, shell: false, config: null });
    const page = await context.newPage();
    await page.goto(server.origin + '/');
    const state = await page.evaluate(() => ({
      globals: Object.getOwnPropertyNames(window).sort(),
      html: document.documentElement.outerHTML,
    }));
    await context.close();
    return state;
  };
  assert.deepEqual(await snapshot(['custom']), await snapshot([]));
});
