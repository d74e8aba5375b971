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

  // Blob and data links in the markup are left to the web view, whose own download the host
  // saves; the bytes are only known here for blobs the page made through the cached
  // URL.createObjectURL, which created links handle.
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

  function collectUrlToBlobs() {
    const backupCreateObjectURL = window.URL.createObjectURL;
    window.blobToUrlCaches = new Map();
    window.URL.createObjectURL = (blob) => {
      const url = backupCreateObjectURL.call(window.URL, blob);
      window.blobToUrlCaches.set(url, blob);
      return url;
    };
  }
  collectUrlToBlobs();

  // Bytes go to the host as base64 text in the bridge's bytes form: a list of numbers would cost
  // a script array of the file's length and a JSON text nearly four times its size.
  const bytesForm = (base64) => ({$bytes: base64});

  // The object is looked up at the click itself, so a page that revokes the address right after
  // clicking still gets its download. The engine encodes: with Uint8Array's toBase64 where it has
  // one, else by reading a data address, which ends with the base64 text (of a length that the
  // size gives; the type before it may hold commas).
  function convertBlobUrlToBinary(blobUrl) {
    const blob = window.blobToUrlCaches.get(blobUrl);
    if (typeof Uint8Array.prototype.toBase64 !== 'function') {
      return new Promise((resolve) => {
        const reader = new FileReader();
        reader.onload = () => {
          const address = reader.result;
          resolve(bytesForm(address.slice(address.length - Math.ceil(blob.size / 3) * 4)));
        };
        reader.readAsDataURL(blob);
      });
    }
    return blob.arrayBuffer().then((buffer) => {
      const text = new Uint8Array(buffer).toBase64();
      // Let go now, not at the next collection: the file is about to be held twice as text.
      if (typeof buffer.transfer === 'function') buffer.transfer(0);
      return bytesForm(text);
    });
  }

  function downloadFromBlobUrl(blobUrl, filename) {
    convertBlobUrlToBinary(blobUrl).then((binary) => {
      invoke('download_file_by_binary', {params: {filename, binary}});
    });
  }

  // Only an address that declares base64 is decoded here: the web view saves any other one
  // itself, with the address's own bytes (reading "data:text/plain,abcd" as base64 would save
  // other bytes than the page meant). Gives false when it leaves the address to the web view.
  // The alphabet is checked first because atob drops blanks. The text goes out in the canonical
  // form that the host reads (padded, no stray bits), which atob and btoa give.
  function downloadFromDataUri(url, filename) {
    const comma = url.indexOf(',');
    const header = url.substring(0, comma);
    const payload = url.split(',')[1];
    if (comma < 0 || !/;base64$/i.test(header) || !/^[A-Za-z0-9+/]*={0,2}$/.test(payload)) {
      return false;
    }
    const binary = bytesForm(window.btoa(window.atob(payload)));
    invoke('download_file_by_binary', {params: {filename, binary}});
    return true;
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
            // A click that cannot be cancelled (file-saver dispatches a plain "click" event) is
            // left to the web view's own download, so that it still saves one file.
            if (takenClicks.has(e) || !e.cancelable || refused()) return;
            const url = anchorEle.href;
            const filename = anchorEle.download || getFilenameFromUrl(url);
            // The bytes go to the host; the web view's own download of the same click would
            // save the file a second time.
            if (window.blobToUrlCaches.has(url)) {
              e.preventDefault();
              downloadFromBlobUrl(url, filename);
            } else if (url.startsWith('data:')) {
              if (downloadFromDataUri(url, filename)) e.preventDefault();
            } else if (isDownloadLink(url) || window.location.host !== anchorEle.host) {
              handleExternalLink(e, url);
            }
          },
          true,
      );
      return anchorEle;
    };
  }
  detectDownloadByCreateAnchor();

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
