// Shared set-up for the page-script tests: Debian's Chromium driven headless by playwright-core,
// the application's page scripts injected as init scripts (in the order the program injects
// them), a recording stand-in for the shell's page API object, and a small HTTP server on
// loopback that serves each test's pages.
import { chromium } from 'playwright-core';
import { readFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const scriptsDir = path.join(here, '..', '..', 'src', 'scripts');

export const WINDOWS_UA =
  'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/108.0.0.0 Safari/537.36';

export const DEFAULT_CONFIG = {
  url: 'https://chatgpt.com',
  hide_title_bar: true,
  fullscreen: false,
  width: 1200.0,
  height: 780.0,
  resizable: true,
  url_type: 'web',
  always_on_top: false,
  disabled_web_shortcuts: false,
  activation_shortcut: '',
};

export function readScript(name) {
  return readFileSync(path.join(scriptsDir, `${name}.js`), 'utf8');
}

// `scrollbars: true` keeps the classic scroll bars that playwright hides in headless mode by default.
export async function launchBrowser({ scrollbars = false } = {}) {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    ignoreDefaultArgs: scrollbars ? ['--hide-scrollbars'] : [],
    args: [
      '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--disable-quic',
    ],
  });
}

// Serves `pages` ({ '/path': html or { body, type } }) on http://localhost:PORT.
export async function startServer(pages = {}) {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://localhost');
    const page = pages[url.pathname];
    if (page === undefined) {
      res.writeHead(404, { 'content-type': 'text/plain' });
      res.end('not found');
      return;
    }
    const { body, type } = typeof page === 'string' ? { body: page, type: 'text/html' } : page;
    res.writeHead(200, { 'content-type': type });
    res.end(body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    origin: `http://localhost:${port}`,
    port,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

// The recording stand-in for the shell's page API object: every call lands in
// window.__calls as { kind, ... } and resolves at once.
const shellStub = `
(() => {
  const calls = [];
  Object.defineProperty(window, '__calls', { value: calls });
  const record = (entry) => { calls.push(JSON.parse(JSON.stringify(entry))); };
  let fullscreen = false;
  window.__ORSEL__ = {
    invoke: (command, args) => { record({ kind: 'invoke', command, args }); return Promise.resolve(null); },
    open: (url) => { record({ kind: 'open', url }); return Promise.resolve(); },
    window: {
      startDragging: () => { record({ kind: 'startDragging' }); return Promise.resolve(); },
      isFullscreen: () => { record({ kind: 'isFullscreen' }); return Promise.resolve(fullscreen); },
      setFullscreen: (on) => { record({ kind: 'setFullscreen', on }); fullscreen = !!on; return Promise.resolve(); },
    },
  };
})();
`;

// Opens a browser context whose pages get, at document start and in this order: the shell
// stand-in (unless `shell` is false), `window.wevoConfig = <config>` (unless `config` is null),
// then the named page scripts.
export async function newContext(browser, {
  scripts = [], config = DEFAULT_CONFIG, shell = true, userAgent = WINDOWS_UA,
  viewport = { width: 1200, height: 780 }, platform,
} = {}) {
  const context = await browser.newContext({ userAgent, viewport });
  if (platform !== undefined) {
    await context.addInitScript(`Object.defineProperty(Navigator.prototype, 'platform', { get: () => ${JSON.stringify(platform)} });`);
  }
  if (shell) await context.addInitScript(shellStub);
  if (config !== null) await context.addInitScript(`window.wevoConfig = ${JSON.stringify(config)}`);
  for (const name of scripts) await context.addInitScript(readScript(name));
  return context;
}

export const calls = (page) => page.evaluate(() => window.__calls);
