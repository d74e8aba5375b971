// Application keys, a page zoom kept per site, the window-drag strip, and the routing of links,
// new windows and script-made downloads to the system browser or to the host.
//
// Runs at the creation of every document, before the page's own scripts. Its top-level
// declarations are page globals on purpose: pages may call them, and a page that declares a
// function of the same name replaces it, which the shortcut table then honours (it calls by name).

const shortcuts = {
  '[': () => window.history.back(),
  ']': () => window.history.forward(),
  '-': () => zoomOut(),
  '=': () => zoomIn(),
  '+': () => zoomIn(),
  '0': () => setZoom('100%'),
  r: () => window.location.reload(),
  ArrowUp: () => window.scrollTo(0, 0),
  ArrowDown: () => window.scrollTo(0, document.body.scrollHeight),
};

// The zoom is the root element's CSS zoom, not the web view's: it then lives in the site's own
// local storage and comes back with the site, one value per origin.
function setZoom(zoom) {
  const html = document.getElementsByTagName('html')[0];
  // Shown before it is stored, so the reset key works even where storage is refused.
  html.style.zoom = zoom;
  window.localStorage.setItem('htmlZoom', zoom);
}

function zoomCommon(zoomChange) {
  let currentZoom = window.localStorage.getItem('htmlZoom');
  // A value that does not start with a number (the page shares the key) would otherwise turn
  // into "NaN%"; it counts as the default instead.
  if (!currentZoom || Number.isNaN(parseInt(currentZoom, 10))) currentZoom = '100%';
  setZoom(zoomChange(currentZoom));
}

function zoomIn() { zoomCommon((zoom) => `${Math.min(parseInt(zoom, 10) + 10, 200)}%`); }

function zoomOut() { zoomCommon((zoom) => `${Math.max(parseInt(zoom, 10) - 10, 30)}%`); }

function handleShortcut(event) {
  if (Object.prototype.hasOwnProperty.call(shortcuts, event.key)) {
    event.preventDefault();
    shortcuts[event.key]();
  }
}

function setDefaultZoom() {
  const htmlZoom = window.localStorage.getItem('htmlZoom');
  if (htmlZoom) setZoom(htmlZoom);
}

// A cloud drive whose file links open the drive's own viewer: never saved by the host there.
function externalDownLoadLink() {
  return ['drive.google.com'].indexOf(window.location.hostname) > -1;
}

// A site the window may wander to but should not stay on: every link there goes to the browser.
function externalTargetLink() { return ['github.com'].indexOf(window.location.hostname) > -1; }

// The whole text is tested, query and fragment included: "x.pdf?dl=1" is no file address. The
// list lives inside the function so that the page's global scope gains no name of it.
function isDownloadLink(url) {
  const fileExtensions = [
    '3gp',  '7z',   'ai',   'apk',  'avi', 'bmp',  'csv', 'dmg',  'doc',  'docx', 'fla',  'flv',
    'gif',  'gz',   'gzip', 'ico',  'iso', 'indd', 'jar', 'jpeg', 'jpg',  'm3u8', 'mov',  'mp3',
    'mp4',  'mpa',  'mpg',  'mpeg', 'msi', 'odt',  'ogg', 'ogv',  'pdf',  'png',  'ppt',  'pptx',
    'psd',  'rar',  'raw',  'rss',  'svg', 'swf',  'tar', 'tif',  'tiff', 'ts',   'txt',  'wav',
    'webm', 'webp', 'wma',  'wmv',  'xls', 'xlsx', 'xml', 'zip',  'json', 'yaml', '7zip', 'mkv',
  ];
  return new RegExp(`\\.(${fileExtensions.join('|')})$`, 'i').test(url);
}

function getFilenameFromUrl(url) {
  const pathname = new URL(url).pathname;
  return pathname.substring(pathname.lastIndexOf('/') + 1);
}

document.addEventListener('DOMContentLoaded', () => {
  // Without the shell's object this throws, and nothing below is set up.
  const shell = window.__ORSEL__;
  const appWindow = shell.window;
  const invoke = shell.invoke;
  // A page whose calls the host refuses (a sign-in, help or account page of another host): its
  // links, downloads and new windows are the web view's, which the program opens and saves
  // itself. Cancelling them to hand them to refused calls would leave every link dead.
  const refused = () => typeof shell.letIn === 'function' && shell.letIn() === false;

  if (!document.getElementById('wevo-top-dom')) {
    const topDom = document.createElement('div');
    topDom.id = 'wevo-top-dom';
    document.body.appendChild(topDom);
  }
  const topDom = document.getElementById('wevo-top-dom');
  topDom.addEventListener('touchstart', () => {
    appWindow.startDragging();
  });
  topDom.addEventListener('mousedown', (e) => {
    // No text selection or focus change on the strip, whatever the button.
    e.preventDefault();
    if (e.buttons === 1 && e.detail !== 2) appWindow.startDragging();
  });
  topDom.addEventListener('dblclick', () => {
    appWindow.isFullscreen().then((fullscreen) => appWindow.setFullscreen(!fullscreen));
  });

  if (window.wevoConfig?.disabled_web_shortcuts !== true) {
    // A key the page handles itself is the page's alone: an editor's Ctrl+[ must not also go back
    // in history. The page has handled it when it cancelled the key's press or its release, from
    // a listener anywhere (window, document or element; capture or bubble), so that is read once
    // each event's dispatch is over: the presses at the release, the release in a task after it.
    // Presses go by the key's place on the keyboard (Shift changes the key value between them).
    // By key: the last press, and whether an earlier one (a repeat) was cancelled.
    const presses = new Map();
    const pressesOf = new WeakMap();
    const keyOf = (event) => event.code || event.key;
    const cancelled = (pressed) => !!pressed && (pressed.earlier || pressed.last.defaultPrevented);
    window.addEventListener('keydown', (event) => {
      presses.set(keyOf(event), {last: event, earlier: cancelled(presses.get(keyOf(event)))});
    }, true);
    // Taken at the window, first: a release that the page keeps from the document still ends the
    // key's presses.
    window.addEventListener('keyup', (event) => {
      pressesOf.set(event, presses.get(keyOf(event)));
      presses.delete(keyOf(event));
    }, true);
    // On release, so that holding a key down acts once.
    document.addEventListener('keyup', (event) => {
      const pressed = pressesOf.get(event);
      setTimeout(() => {
        if (event.defaultPrevented || cancelled(pressed)) return;
        const agent = navigator.userAgent.toLowerCase();
        if ((agent.includes('windows') || agent.includes('linux')) && event.ctrlKey) {
          handleShortcut(event);
        }
        if ((agent.includes('macintosh') || agent.includes('mac os x')) && event.metaKey) {
          handleShortcut(event);
        }
      }, 0);
    });
  }

  // An address without a host (mailto:, blob:, javascript:) is never this page's own.
  function isExternalLink(link) { return link.host === '' || window.location.host !== link.host; }

  // Addresses of the page's own bytes: never fetched by the host, saved by the web view.
  function isSpecialDownload(url) { return url.startsWith('blob') || url.startsWith('data'); }

  function isDownloadRequired(url, anchorElement, e) {
    return anchorElement.download !== '' || e.metaKey || e.ctrlKey || isDownloadLink(url);
  }

  // Clicks that the document's listener has sent to the host: a created link's own listener
  // leaves them alone, so one click never both downloads and opens outside.
  const takenClicks = new WeakSet();

  function handleExternalLink(e, url) {
    e.preventDefault();
    takenClicks.add(e);
    shell.open(url);
  }

  function handleDownloadLink(e, url, filename) {
    e.preventDefault();
    takenClicks.add(e);
    invoke('download_file', {params: {url, filename}});
  }

  // Capture phase at the document: decides before the page's own handlers of the link run, and
  // never stops them.
  function detectAnchorElementClick(e) {
    const anchorElement = e.target instanceof Element ? e.target.closest('a') : null;
    if (!anchorElement || !anchorElement.href) return;
    // The host refuses every call of a page outside the configured site, and this host never is
    // that site: cancelling its clicks to hand them to the browser would only kill every link.
    // The web view follows them instead (and saves what they download).
    if (externalTargetLink() || refused()) return;
    // Pins the link to this window, overriding a page-wide <base target>.
    if (!anchorElement.target) anchorElement.target = '_self';
    const hrefUrl = new URL(anchorElement.href);
    const absoluteUrl = hrefUrl.href;
    // A blob or data link that the page means to save: saved whatever else holds for the click.
    if (/^(blob|data):/.test(absoluteUrl) && anchorElement.hasAttribute('download')) {
      takeClick(e, anchorElement);
      saveByWebView(absoluteUrl, savedName(anchorElement, absoluteUrl));
      return;
    }
    const filename = anchorElement.download || getFilenameFromUrl(absoluteUrl);
    const newWindow = anchorElement.target === '_blank' || anchorElement.target === '_new';
    if (isExternalLink(hrefUrl) && newWindow) {
      handleExternalLink(e, absoluteUrl);
      return;
    }
    if (isDownloadRequired(absoluteUrl, anchorElement, e) && !externalDownLoadLink() &&
        !isSpecialDownload(absoluteUrl)) {
      handleDownloadLink(e, absoluteUrl, filename);
    }
  }
  document.addEventListener('click', detectAnchorElementClick, true);

  // The page's own object-address calls as they were, for the addresses the script makes itself.
  const pageCreateObjectURL = window.URL.createObjectURL;
  const pageRevokeObjectURL = window.URL.revokeObjectURL;
  const ownObjectURL = (blob) => pageCreateObjectURL.call(window.URL, blob);
  const revokeOwn = (url) => pageRevokeObjectURL.call(window.URL, url);

  function collectUrlToBlobs() {
    window.blobToUrlCaches = new Map();
    window.URL.createObjectURL = (blob) => {
      const url = pageCreateObjectURL.call(window.URL, blob);
      window.blobToUrlCaches.set(url, blob);
      return url;
    };
    // A revoked address lets its blob go, as in a browser; a save that a click already started
    // holds the blob itself until it ends.
    window.URL.revokeObjectURL = (url) => {
      pageRevokeObjectURL.call(window.URL, url);
      window.blobToUrlCaches.delete(String(url));
    };
  }
  collectUrlToBlobs();

  // A data address longer than this becomes a blob in the page before it is saved: the address
  // itself travels in the call, whose text has a bound.
  const longestDataAddress = 16 * 1024 * 1024;

  // The bytes of a data address, decoded here a piece at a time ("%XX" escapes, or base64).
  function dataAddressToBlob(url) {
    const comma = url.indexOf(',');
    const header = url.substring(5, comma);
    const base64 = /;base64$/i.test(header);
    const text = base64 ? url.substring(comma + 1).replace(/[\t\n\f\r ]/g, '') :
                          url.substring(comma + 1);
    const parts = [];
    let at = 0;
    while (at < text.length) {
      // A whole number of base64 quads; a "%XX" escape never split between two pieces.
      let end = Math.min(at + 4 * 1024 * 1024, text.length);
      if (!base64) {
        const escape = text.lastIndexOf('%', end - 1);
        if (escape > end - 3 && escape > at) end = escape;
      }
      const chars = base64 ? window.atob(text.substring(at, end)) : unescape(text.substring(at, end));
      const bytes = new Uint8Array(chars.length);
      for (let i = 0; i < chars.length; ++i) bytes[i] = chars.charCodeAt(i);
      parts.push(bytes);
      at = end;
    }
    return new Blob(parts, {type: header.replace(/;base64$/i, '')});
  }

  // The name a page's blob or data link gives its file: its download name, else a blob's
  // identifier; a data address leaves the name to the host.
  function savedName(anchor, url) {
    return anchor.download || (url.startsWith('blob:') ? getFilenameFromUrl(url) : '');
  }

  // Saves a blob or data address of the page under `filename` ("": the address names it). The web
  // view downloads it itself, on the path of all its downloads, which the host starts once for
  // each save (the engine alone starts one download for many clicks in one task). A blob the
  // page made gets an address of the script's own, so that the page may revoke its address at
  // once; a byte of it is read first, which tells that the engine's network side has the blob
  // (a long one is still on its way there when the page clicks) before the host asks for it.
  function saveByWebView(url, filename) {
    let blob = window.blobToUrlCaches.get(url);
    if (url.startsWith('data:') && url.length > longestDataAddress) {
      try {
        blob = dataAddressToBlob(url);
      } catch (error) {
        console.error(error);
      }
    }
    const save = (address) => invoke('download_by_web_view', {params: {url: address, filename}});
    if (!(blob instanceof Blob)) {
      save(url).catch(() => {});
      return;
    }
    const own = ownObjectURL(blob);
    blob.slice(0, 1).arrayBuffer()
        .catch(() => {})  // the host tries all the same, and tells the user when it fails
        .then(() => save(own))
        .catch(() => {})
        .finally(() => revokeOwn(own));
  }

  // A click on a link to a blob or data address is a save of the page's own bytes: taken, and
  // saved by the web view. False for any other click, and for one taken already.
  function takePageSave(e, anchor) {
    const url = anchor.href;
    // On a page the host refuses, the web view saves it as a browser would.
    if (takenClicks.has(e) || refused() || !/^(blob|data):/.test(url)) return false;
    takeClick(e, anchor);
    saveByWebView(url, savedName(anchor, url));
    return true;
  }

  // Clicks that the script takes are the page's saves, and the web view must start none of its
  // own for them: the click is cancelled, or, for a dispatched click that cannot be cancelled
  // (file-saver's), the link has no address until the event has run its course (its default
  // action runs inside the page's dispatchEvent call, before any queued microtask).
  function takeClick(e, anchor) {
    takenClicks.add(e);
    if (e.cancelable) {
      e.preventDefault();
      return;
    }
    const href = anchor.getAttribute('href');
    anchor.removeAttribute('href');
    queueMicrotask(() => {
      if (!anchor.hasAttribute('href')) anchor.setAttribute('href', href);
    });
  }

  // Scripts that save a file make a link, point it at a blob or data address and click it,
  // usually without placing it in the document; such links get a listener of their own.
  function detectDownloadByCreateAnchor() {
    const createEle = document.createElement;
    document.createElement = (el) => {
      if (el !== 'a') return createEle.call(document, el);
      const anchorEle = createEle.call(document, el);
      anchorEle.addEventListener(
          'click',
          (e) => {
            if (takenClicks.has(e) || refused() || takePageSave(e, anchorEle)) return;
            // A click that cannot be cancelled is left to the web view.
            if (!e.cancelable) return;
            const url = anchorEle.href;
            if (isDownloadLink(url) || window.location.host !== anchorEle.host) {
              handleExternalLink(e, url);
            }
          },
          true,
      );
      return anchorEle;
    };
  }
  detectDownloadByCreateAnchor();

  // Savers that make their link in the XHTML namespace (file-saver 1.3) get the same hold on
  // their blob and data saves; their other links stay the web view's.
  const createEleNS = document.createElementNS;
  document.createElementNS = function(namespace, name, ...rest) {
    const element = createEleNS.call(document, namespace, name, ...rest);
    if (namespace === 'http://www.w3.org/1999/xhtml' && name === 'a') {
      element.addEventListener('click', (e) => takePageSave(e, element), true);
    }
    return element;
  };

  // A window that only the page can fill (a blank one it writes into, a print preview, a blob or
  // data address it made) is a window of the program: the page's own call opens it and gets its
  // window object. There is nothing to send out or to navigate to.
  function opensOwnWindow(url) {
    if (url === undefined) return true;
    const address = String(url).trim();
    return address === '' || /^about:blank([?#]|$)/i.test(address) || /^(blob|data):/i.test(address);
  }

  const originalWindowOpen = window.open;
  window.open = function(url, name, specs) {
    if (name !== 'AppleAuthentication' && !opensOwnWindow(url) && !refused()) {
      if (typeof specs === 'string' && (specs.includes('height=') || specs.includes('width='))) {
        // A sized popup (typically a sign-in) becomes a navigation of this window.
        window.location.href = url;
      } else {
        const base = window.location.origin + window.location.pathname;
        shell.open(new URL(url, base).href);
      }
    }
    return originalWindowOpen.call(window, url, name, specs);
  };

  try {
    setDefaultZoom();
  } catch (error) {
    console.error(error);
  }

  // Key code 229: the input method still owns the key (the Enter that confirms a composition);
  // the page must not act on it. Its default action, the input method's own, stays.
  document.addEventListener(
      'keydown',
      (e) => {
        if (e.keyCode === 229) e.stopPropagation();
      },
      true,
  );
});
