// The style script: the two sheets it adds, rule for rule, and how they behave in a real page.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { DEFAULT_CONFIG, launchBrowser, newContext, readScript, startServer } from './harness.mjs';
import { contentRules, topPaddingRules } from './fixtures/style-rules.mjs';

const MAC = { platform: 'MacIntel', config: { ...DEFAULT_CONFIG, hide_title_bar: true } };
const WINDOWS = { platform: 'Win32', config: { ...DEFAULT_CONFIG, hide_title_bar: true } };

const html = (head, body) => `<!doctype html><html><head>${head}</head><body>${body}</body></html>`;

// A head with a sheet of the page's own, so the added ones can be told apart by position, and
// a document-ready listener on document that records how many sheets exist when it runs.
const readyProbe = `<style id="own">p { margin: 0 }</style><script>
  document.addEventListener('DOMContentLoaded', () => {
    window.__stylesAtDocumentReady = document.querySelectorAll('style').length;
  });
</script>`;

// Errors thrown by listeners, recorded by the page itself as they happen.
const recordErrors = 'addEventListener("error", (e) => { (window.__errors ??= []).push(e.message); });';

let browser;
let server;

before(async () => {
  browser = await launchBrowser();
  server = await startServer({
    '/probe': html(readyProbe, '<p>text</p><div id="wevo-top-dom"></div>'),
    '/tall': html('', '<div id="inner" style="overflow: scroll; width: 200px; height: 100px"><div style="height: 400px"></div></div><div style="height: 5000px"></div>'),
    '/generic': html('', ['lang', 'copyright', 'download_entry', 'c-swiper-container', 'wwads-cn', 'adsbygoogle', 'language']
      .map((name) => `<div class="${name}">${name}</div>`).join('')),
    '/classic': html('<script src="/style.js"></script>', '<p>text</p>'),
    '/style.js': { body: readScript('style'), type: 'text/javascript' },
    '/breakpoint': html('', '<div id="holder"></div>'),
    '/svg': {
      body: `<svg xmlns="http://www.w3.org/2000/svg"><script>${recordErrors}</script><rect width="10" height="10"/></svg>`,
      type: 'image/svg+xml',
    },
    '/headless': html('', `<script>${recordErrors} document.head.remove();</script><p class="lang">text</p>`),
    '/cascade': html('<style>.lang { display: block !important }</style>', '<p class="lang" id="target">text</p>'),
  });
});

after(async () => {
  await browser?.close();
  await server?.close();
});

// Opens `path` in a fresh context with the style script injected; page errors are collected.
async function open(path, options = {}, onBrowser = browser) {
  const context = await newContext(onBrowser, { scripts: ['style'], ...options });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  await page.goto(server.origin + path);
  return { context, page, errors };
}

// Style sheet text for the fixture table: consecutive rules with the same condition share one block.
function fixtureCss(rules) {
  const ruleText = ({ selectors, declarations }) =>
    `${selectors.join(',\n')} { ${declarations
      .map(([property, value, priority]) => `${property}: ${value}${priority ? ' !important' : ''};`)
      .join(' ')} }`;
  const blocks = [];
  for (const rule of rules) {
    const last = blocks.at(-1);
    if (rule.media !== null && last?.media === rule.media) last.rules.push(rule);
    else blocks.push({ media: rule.media, rules: [rule] });
  }
  return blocks
    .map(({ media, rules: inBlock }) =>
      media === null ? ruleText(inBlock[0]) : `@media ${media} {\n${inBlock.map(ruleText).join('\n')}\n}`)
    .join('\n');
}

test('the two sheets hold every rule, selector and declaration in order', async () => {
  const { context, page } = await open('/probe', MAC);
  const sheets = [
    { name: 'contentCSS', rules: contentRules, count: 49 },
    { name: 'topPaddingCSS', rules: topPaddingRules, count: 27 },
  ];
  const seen = await page.evaluate((expected) => {
    // Browser-normalized form of a sheet: media blocks keep their condition, style rules become
    // their selector text and their longhand declarations with value and priority.
    const describe = (rules) => [...rules].map((rule) => (rule instanceof CSSMediaRule
      ? { media: rule.media.mediaText, rules: describe(rule.cssRules) }
      : {
        selectors: rule.selectorText,
        declarations: [...rule.style].map((p) => [p, rule.style.getPropertyValue(p), rule.style.getPropertyPriority(p)]),
      }));
    const flatCount = (rules) => [...rules].reduce((n, r) => n + (r instanceof CSSMediaRule ? r.cssRules.length : 1), 0);
    const added = [...document.querySelectorAll('style:not(#own)')];
    return expected.map(({ css, rules }, i) => {
      const fixture = new CSSStyleSheet();
      fixture.replaceSync(css);
      // A declaration the browser would drop must not pass unnoticed on both sides.
      const dropped = rules.flatMap(({ n, declarations }) => declarations
        .filter(([p, v]) => {
          const style = document.createElement('div').style;
          style.cssText = `${p}: ${v}`;
          return style.length === 0;
        })
        .map(([p]) => `${n} ${p}`));
      return {
        text: added[i].textContent,
        added: describe(added[i].sheet.cssRules),
        addedCount: flatCount(added[i].sheet.cssRules),
        fixture: describe(fixture.cssRules),
        fixtureCount: flatCount(fixture.cssRules),
        dropped,
      };
    });
  }, sheets.map(({ rules }) => ({ css: fixtureCss(rules), rules })));

  sheets.forEach(({ name, rules, count }, i) => {
    const { text, added, addedCount, fixture, fixtureCount, dropped } = seen[i];
    assert.equal(rules.length, count, `${name} fixture`);
    assert.equal(fixtureCount, count, `${name}: the browser keeps every fixture rule`);
    assert.deepEqual(dropped, [], `${name}: the browser keeps every fixture declaration`);
    assert.equal(addedCount, count, name);
    assert.deepEqual(added, fixture, name);
    // The normalized form hides blanks; the text itself carries selectors and conditions verbatim.
    for (const { n, media, selectors } of rules) {
      for (const selector of selectors) assert.ok(text.includes(selector), `${name} rule ${n}: ${selector}`);
      if (media !== null) assert.ok(text.includes(`@media ${media} {`), `${name} rule ${n}: ${media}`);
    }
  });
  await context.close();
});

test('the document scroll bar is gone while the page and inner boxes still scroll', async () => {
  const withScrollbars = await launchBrowser({ scrollbars: true });
  try {
    for (const [scripts, documentBar] of [[[], true], [['style'], false]]) {
      const { context, page } = await open('/tall', { scripts }, withScrollbars);
      const bars = await page.evaluate(() => {
        const inner = document.getElementById('inner');
        return { document: window.innerWidth - document.documentElement.clientWidth, inner: inner.offsetWidth - inner.clientWidth };
      });
      assert.equal(bars.document > 0, documentBar, `document scroll bar with scripts ${scripts}`);
      assert.ok(bars.inner > 0, 'an inner box keeps its scroll bar');

      assert.equal(await page.evaluate(() => { window.scrollTo(0, 1000); return window.scrollY; }), 1000);
      await page.evaluate(() => window.scrollTo(0, 0));
      await page.mouse.move(600, 400);
      await page.mouse.wheel(0, 300);
      await page.waitForFunction(() => window.scrollY > 0);
      await context.close();
    }
  } finally {
    await withScrollbars.close();
  }
});

test('generic class names are hidden on any site', async () => {
  const { context, page } = await open('/generic', WINDOWS);
  const display = await page.evaluate(() =>
    Object.fromEntries([...document.body.children].map((e) => [e.className, getComputedStyle(e).display])));
  assert.deepEqual(display, {
    lang: 'none', copyright: 'none', download_entry: 'none', 'c-swiper-container': 'none',
    'wwads-cn': 'none', adsbygoogle: 'none', language: 'block',
  });
  await context.close();
});

test('media blocks switch at their viewport widths', async () => {
  // One element per block, matched by a rule of that block; `off` and `on` are [width, value].
  const cases = [
    {
      block: 'contentCSS from 1000px', options: WINDOWS, property: 'align-items', off: [999, 'normal'], on: [1000, 'center'],
      markup: '<div id="react-root"><main role="main" id="probe" style="display: flex"></main></div>',
    },
    {
      block: 'contentCSS from 1265px', options: WINDOWS, property: 'position', off: [1264, 'static'], on: [1265, 'fixed'],
      markup: '<div id="react-root"><div class="searchFilters" id="probe"></div></div>',
    },
    {
      block: 'contentCSS from 1280px', options: WINDOWS, property: 'max-width', off: [1279, 'none'], on: [1280, '768px'],
      markup: '<div id="__next"><div class="text-base xl:max-w-3xl" id="probe"></div></div>',
    },
    {
      block: 'topPaddingCSS up to 767px', options: MAC, property: 'padding-top', off: [768, '0px'], on: [767, '20px'],
      markup: '<div id="__next"><div class="overflow-hidden w-full"><div class="max-w-full"><div class="sticky top-0" id="probe"></div></div></div></div>',
    },
  ];
  for (const { block, options, property, off, on, markup } of cases) {
    const { context, page } = await open('/breakpoint', options);
    await page.evaluate((m) => { document.getElementById('holder').innerHTML = m; }, markup);
    for (const [width, value] of [off, on, off]) {
      await page.setViewportSize({ width, height: 700 });
      const seen = await page.evaluate((p) => getComputedStyle(document.getElementById('probe')).getPropertyValue(p), property);
      assert.equal(seen, value, `${block} at ${width}px`);
    }
    await context.close();
  }
});

test('the top-padding sheet is added only for a hidden title bar on a Mac', async () => {
  const { hide_title_bar: _, ...withoutSwitch } = DEFAULT_CONFIG;
  const cases = [
    { platform: 'Win32', hide: true, sheets: 1 },
    { platform: 'MacIntel', hide: true, sheets: 2 },
    { platform: 'macintosh', hide: true, sheets: 2 },
    { platform: 'MacIntel', hide: 'yes', sheets: 2 },
    { platform: 'MacIntel', hide: false, sheets: 1 },
    { platform: 'MacIntel', config: withoutSwitch, sheets: 1 },
    { platform: 'MacIntel', config: null, sheets: 1 },
  ];
  for (const { platform, hide, config = { ...DEFAULT_CONFIG, hide_title_bar: hide }, sheets } of cases) {
    const label = `${platform}, ${config === null ? 'no wevoConfig' : `hide_title_bar ${config.hide_title_bar}`}`;
    const { context, page, errors } = await open('/probe', { platform, config });
    const seen = await page.evaluate((n) => {
      const tail = [...document.head.children].slice(-n);
      const strip = getComputedStyle(document.getElementById('wevo-top-dom'));
      return {
        added: document.querySelectorAll('style').length - 1,
        atDocumentReady: window.__stylesAtDocumentReady,
        tail: tail.map((e) => `${e.tagName} ${e.id}`),
        firstIsContent: tail[0].textContent.includes('html::-webkit-scrollbar'),
        secondIsTopPadding: n < 2 || tail[1].textContent.includes('#wevo-top-dom'),
        strip: [strip.position, strip.height, strip.cursor, strip.zIndex],
      };
    }, sheets);
    assert.deepEqual(errors, [], label);
    assert.equal(seen.added, sheets, label);
    assert.equal(seen.atDocumentReady, 1, `${label}: added after the document's own ready listeners`);
    assert.deepEqual(seen.tail, Array(sheets).fill('STYLE '), `${label}: last in the head`);
    assert.ok(seen.firstIsContent && seen.secondIsTopPadding, `${label}: content sheet first`);
    assert.deepEqual(seen.strip, sheets === 2 ? ['fixed', '20px', 'grab', '99999'] : ['static', '0px', 'auto', 'auto'],
      `${label}: drag strip`);
    await context.close();
  }
});

test('the script leaves no names in the page', async () => {
  // Playwright wraps init scripts in a function, which would hide top-level names; here the
  // page loads the script itself, as a plain script in its head.
  const { context, page } = await open('/classic', { ...MAC, scripts: [] });
  const seen = await page.evaluate(() => ({
    sheets: document.querySelectorAll('style').length,
    names: ['contentCSS', 'topPaddingCSS', 'isMac', 'contentStyleElement', 'topPaddingStyleElement']
      // A function body sees top-level let and const as well, which `name in window` misses.
      .filter((name) => new Function(`return typeof ${name}`)() !== 'undefined'),
  }));
  assert.deepEqual(seen, { sheets: 2, names: [] });
  await context.close();
});

test('a document without a head raises in the page and gets no sheet', async () => {
  for (const path of ['/svg', '/headless']) {
    const { context, page } = await open(path, MAC);
    const seen = await page.evaluate(() => ({
      errors: window.__errors?.length,
      styles: document.getElementsByTagName('style').length,
      lang: document.querySelector('.lang') && getComputedStyle(document.querySelector('.lang')).display,
    }));
    assert.equal(seen.errors, 1, path);
    assert.equal(seen.styles, 0, path);
    if (path === '/headless') assert.equal(seen.lang, 'block', 'no rule applies');
    await context.close();
  }
});

test('page sheets in the head before the document is ready lose, later ones win', async () => {
  const { context, page } = await open('/cascade', WINDOWS);
  const display = () => page.evaluate(() => getComputedStyle(document.getElementById('target')).display);
  assert.equal(await display(), 'none');
  await page.evaluate(() => {
    const later = document.createElement('style');
    later.textContent = '.lang { display: block !important }';
    document.head.appendChild(later);
  });
  assert.equal(await display(), 'block');
  await context.close();
});
