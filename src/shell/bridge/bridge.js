// The shell's page script: defines window.__ORSEL__, through which the page calls the host. It is
// injected into the top frame only, at document start, ahead of every other script, and the
// shell appends the call that hands it the run's key and the message handler's name. Whatever it
// uses later is captured here, before the page's own scripts can replace it, and the key lives
// only in this closure.
//
// A call travels as messages that are arrays of strings:
//   ['call', key, command, argsText]          the whole call
//   ['part', key, transferId, textPiece, textLength, command]   the first piece of a long text
//   ['part', key, transferId, textPiece]      a further piece; each piece is acknowledged with ''
//   ['call', key, command, lastPiece, transferId]
//   ['call', key, command, argsText, textTransferId or '', bytesTransferId, byteCount]
//   ['bytes', key, bytesTransferId, base64Piece]   after that call, each piece of its long bytes
//   ['more', key, replyId]                    the next piece of a long reply
//   ['more', key, replyId, index]             the piece `index` of a long bytes reply
// Long texts go in pieces so that the host's main loop converts only a bounded amount of text per
// message. A few pieces are under way at once, without waiting for each acknowledgement. The host
// may answer a piece as it answers a call, with a refusal (a page that may not make the call, a
// text over the host's limits): the call ends there, and the answers to the pieces sent after it
// are not looked at. The host answers a call with '1' + JSON (fulfil) or '0' + JSON (reject), or,
// when that text is long, with '2' + replyId: each 'more' then gets '+' + a piece while more
// follow, and '.' + the last piece. A reply of bytes alone that is long comes as '3' + the JSON
// [replyId, byte count, bytes per piece]: the page asks for the pieces by index, a few at once,
// each answered with the base64 text of its bytes, which go straight into place in the
// Uint8Array that fulfils the call, or with '!' + JSON when the host could not read them (a file
// that changed meanwhile): the call is rejected with that value. A call that the host lets go
// unanswered comes back as undefined and stays pending. The host names these letters in
// shell/bridge/reply_letters.h.
//
// Long bytes (a module function's bytes argument) go apart from the argument text, which leaves
// their member out: a copy taken at the call, sent after the call message, which names their
// transfer and announces their count, as the base64 texts of its pieces. The host may start the
// operation at once and hand it each piece as it comes (a file is written while the pieces
// arrive); it acknowledges a piece once it has taken it, so the WINDOW pieces under way are all
// it holds. The call's answer comes when the operation is done. A refused piece (the call failed
// or was refused) stops the sending, and the call's own answer tells the page why.
//
// Besides invoke, the object carries the shell's own calls, which the host answers itself:
// open(url) hands a web, mail or telephone address to the system's default handler, window is
// the handle of the window showing the page (the shell appends its label too), windows finds and
// creates windows and gives handles of the same shape, and the page API modules (app, os, ...) are
// namespaces whose functions send "<module>|<operation>" with their arguments as one object.
// Bytes cross as base64 text: a Uint8Array argument is sent as its base64 text, and a reply
// value {"$bytes": "<base64>"} arrives as a Uint8Array. The script also tells the host of each
// new document (letIn() gives the answer: whether the host takes the page's calls), and opens
// links meant for a new window with open, on pages the host lets in.
//
// On every page, whether or not it may call the host, the script also replaces alert and
// Notification with ones that go through the page API, and makes elements that carry
// data-orsel-drag-region move the window. On a page the access check refuses they fail quietly:
// nothing shows, nothing is thrown into the page.
//
// Adding a module: one frozen namespace below, each function built with `operation` (or a
// function of its own that calls invoke), named in camel case, sending the host's snake-case
// operation name; the host side is described in operations.h.
(function (key, handlerName, windowLabel) {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers[handlerName];
  if (!handler) return;

  const uncurry = Function.prototype.bind.bind(Function.prototype.call);
  const postMessage = handler.postMessage.bind(handler);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const OriginalPromise = Promise;
  const OriginalTypeError = TypeError;
  const slice = uncurry(String.prototype.slice);
  const charCodeAt = uncurry(String.prototype.charCodeAt);
  const toWellFormed = uncurry(String.prototype.toWellFormed);
  const toHex = uncurry(Number.prototype.toString);
  const defineProperty = Object.defineProperty;
  const freeze = Object.freeze;
  const startsWith = uncurry(String.prototype.startsWith);
  const addEventListener = uncurry(EventTarget.prototype.addEventListener);
  const preventDefault = uncurry(Event.prototype.preventDefault);
  const closest = uncurry(Element.prototype.closest);
  const querySelector = uncurry(Document.prototype.querySelector);
  const bodyOf = uncurry(Object.getOwnPropertyDescriptor(Document.prototype, 'body').get);
  const eventDescriptor = Object.getOwnPropertyDescriptor(window, 'event');
  const currentEvent = eventDescriptor && eventDescriptor.get ? uncurry(eventDescriptor.get)
                                                              : () => undefined;
  const OriginalElement = Element;
  const promiseThen = uncurry(Promise.prototype.then);
  const OriginalWeakMap = WeakMap;
  const OriginalSet = Set;
  const weakGet = uncurry(WeakMap.prototype.get);
  const weakSet = uncurry(WeakMap.prototype.set);
  const setAdd = uncurry(Set.prototype.add);
  const setHas = uncurry(Set.prototype.has);
  const create = Object.create;
  const keysOf = Object.keys;
  const apply = Reflect.apply;
  const OriginalUint8Array = Uint8Array;
  const OriginalArrayBuffer = ArrayBuffer;
  const isView = ArrayBuffer.isView;
  const fromCharCode = String.fromCharCode;
  const atob = window.atob;
  const btoa = window.btoa;
  const subarray = uncurry(Uint8Array.prototype.subarray);
  const byteLengthOf = uncurry(Object.getOwnPropertyDescriptor(
    Object.getPrototypeOf(Uint8Array.prototype), 'byteLength').get);
  const bufferOf = uncurry(Object.getOwnPropertyDescriptor(
    Object.getPrototypeOf(Uint8Array.prototype), 'buffer').get);
  const byteOffsetOf = uncurry(Object.getOwnPropertyDescriptor(
    Object.getPrototypeOf(Uint8Array.prototype), 'byteOffset').get);
  const nativeToBase64 = Uint8Array.prototype.toBase64 ? uncurry(Uint8Array.prototype.toBase64)
                                                       : undefined;
  const nativeFromBase64 = Uint8Array.fromBase64;
  const nativeSetFromBase64 = Uint8Array.prototype.setFromBase64
    ? uncurry(Uint8Array.prototype.setFromBase64) : undefined;
  const ceil = Math.ceil;
  const min = Math.min;
  const OriginalMap = Map;
  const mapGet = uncurry(Map.prototype.get);
  const mapSet = uncurry(Map.prototype.set);
  const mapDelete = uncurry(Map.prototype.delete);
  const mapClear = uncurry(Map.prototype.clear);
  const mapSize = uncurry(Object.getOwnPropertyDescriptor(Map.prototype, 'size').get);
  const isArray = Array.isArray;
  const arrayFrom = Array.from;
  const OriginalString = String;
  const OriginalEvent = Event;
  const OriginalEventTarget = EventTarget;
  const dispatchEvent = uncurry(EventTarget.prototype.dispatchEvent);
  const stopImmediatePropagation = uncurry(Event.prototype.stopImmediatePropagation);
  const hasAttribute = uncurry(Element.prototype.hasAttribute);
  const targetOf = uncurry(Object.getOwnPropertyDescriptor(Event.prototype, 'target').get);
  const buttonOf = uncurry(Object.getOwnPropertyDescriptor(MouseEvent.prototype, 'button').get);
  const detailOf = uncurry(Object.getOwnPropertyDescriptor(UIEvent.prototype, 'detail').get);
  const setDelete = uncurry(Set.prototype.delete);
  const setSize = uncurry(Object.getOwnPropertyDescriptor(Set.prototype, 'size').get);
  const setForEach = uncurry(Set.prototype.forEach);
  const warn = console.warn.bind(console);
  const setTimer = window.setTimeout.bind(window);
  const reportError = typeof window.reportError === 'function' ? window.reportError.bind(window)
                                                               : undefined;

  // At most 1 MiB of UTF-8 per message (three bytes for each UTF-16 unit at worst) keeps each
  // message's conversion on the host short; WINDOW pieces at a time keep the way full without
  // letting the host's main loop take a long run of them in one go.
  const PIECE = 349525;
  const WINDOW = 4;
  // Bytes per piece of long bytes: their base64 text is 1 MiB.
  const BYTES_PIECE = 786432;

  // Transfer ids are unique to this document, so pieces of a document that has gone away can
  // never join a call of the next one.
  const seed = new Uint32Array(2);
  crypto.getRandomValues(seed);
  const documentId = toHex(seed[0], 16) + toHex(seed[1], 16);
  let transfers = 0;

  // Bytes as base64 text and back, with the engine's own conversion where it has one.
  const CHUNK = 0x8000;
  const toBase64 = (bytes) => {
    if (nativeToBase64) return nativeToBase64(bytes);
    let binary = '';
    for (let at = 0, length = byteLengthOf(bytes); at < length; at += CHUNK) {
      binary += apply(fromCharCode, undefined, subarray(bytes, at, at + CHUNK));
    }
    return btoa(binary);
  };
  const fromBase64 = (text) => {
    if (nativeFromBase64) return apply(nativeFromBase64, OriginalUint8Array, [text]);
    const binary = atob(text);
    const bytes = new OriginalUint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) bytes[i] = charCodeAt(binary, i);
    return bytes;
  };
  // Decodes base64 `text` into `target` from `at` on; gives the number of bytes written.
  const decodeInto = (text, target, at) => {
    if (nativeSetFromBase64) return nativeSetFromBase64(subarray(target, at), text).written;
    const binary = atob(text);
    for (let i = 0; i < binary.length; i++) target[at + i] = charCodeAt(binary, i);
    return binary.length;
  };
  const revive = (name, value) => {
    if (value === null || typeof value !== 'object') return value;
    const names = keysOf(value);
    if (names.length === 1 && names[0] === '$bytes' && typeof value.$bytes === 'string') {
      return fromBase64(value.$bytes);
    }
    return value;
  };
  // A Uint8Array, any other typed array or view (its bytes), or an ArrayBuffer, as a Uint8Array.
  const bytesArgument = (value) => {
    if (value instanceof OriginalArrayBuffer) return new OriginalUint8Array(value);
    if (isView(value)) {
      return value instanceof OriginalUint8Array ? value
        : new OriginalUint8Array(bufferOf(value), byteOffsetOf(value), byteLengthOf(value));
    }
    throw new OriginalTypeError('bytes must be a Uint8Array, a typed array or an ArrayBuffer');
  };

  // A long reply, piece by piece; undefined when the host no longer holds it.
  const collect = async (replyId) => {
    let whole = '';
    for (;;) {
      const piece = await postMessage(['more', key, replyId]);
      if (typeof piece !== 'string' || piece.length === 0) return undefined;
      whole += slice(piece, 1);
      if (charCodeAt(piece, 0) !== 0x2b) return whole;  // '+': more follow
    }
  };

  // A long bytes reply, its pieces asked for WINDOW at a time; undefined when the host no longer
  // holds it. A piece the host could not read (a file that shrank) throws the host's text.
  const collectBytes = async (header) => {
    const id = header[0];
    const length = header[1];
    const pieceBytes = header[2];
    const count = ceil(length / pieceBytes);
    const asked = new OriginalMap();
    let next = 0;
    const ask = (done) => {
      for (; next < count && next - done < WINDOW; next++) {
        mapSet(asked, next, acknowledged(['more', key, id, next]));
      }
    };
    // Asked before the array is made: fresh memory is slow to take, and the host reads the first
    // pieces meanwhile.
    ask(0);
    const bytes = new OriginalUint8Array(length);
    for (let done = 0; done < count; done++) {
      ask(done);
      const piece = await mapGet(asked, done);
      mapDelete(asked, done);
      if (typeof piece === 'object' && piece !== null) throw piece.error;
      if (typeof piece !== 'string' || piece.length === 0) return undefined;
      if (charCodeAt(piece, 0) === 0x21) throw parse(slice(piece, 1));  // '!': not read
      const at = done * pieceBytes;
      if (decodeInto(piece, bytes, at) !== min(pieceBytes, length - at)) {
        throw new OriginalTypeError('malformed reply: a piece of bytes of the wrong length');
      }
    }
    return bytes;
  };

  const settle = async (reply, resolve, reject) => {
    if (typeof reply === 'string' && charCodeAt(reply, 0) === 0x33) {
      const bytes = await collectBytes(parse(slice(reply, 1)));
      if (bytes !== undefined) resolve(bytes);
      return;
    }
    if (typeof reply === 'string' && charCodeAt(reply, 0) === 0x32) {
      reply = await collect(slice(reply, 1));
    }
    if (typeof reply !== 'string' || reply.length === 0) return;  // let go unanswered: pending
    const value = parse(slice(reply, 1), revive);
    if (charCodeAt(reply, 0) === 0x31) resolve(value);
    else reject(value);
  };

  // A piece's answer as a promise that never rejects, so that answers nobody waits for any more
  // (after a refusal) raise nothing: the host's text, or an object without prototype holding the
  // error.
  const acknowledged = (message) => promiseThen(postMessage(message), (text) => text,
    (error) => ({ __proto__: null, error }));

  const newTransferId = () => documentId + ':' + toHex(++transfers, 16);

  // Sends the messages that `next` gives until it gives undefined, WINDOW under way at once. Gives
  // the first refusal text a piece was answered with, or undefined when the host kept them all.
  const sendPieces = async (next) => {
    const acks = new OriginalMap();
    let sent = 0;
    let checked = 0;
    // The next answer in order: a refusal text, or undefined for ''.
    const nextRefusal = async () => {
      const ack = await mapGet(acks, checked);
      mapDelete(acks, checked);
      checked += 1;
      if (typeof ack === 'object' && ack !== null) throw ack.error;
      return typeof ack === 'string' && ack.length > 0 ? ack : undefined;
    };
    for (let message = next(); message !== undefined; message = next()) {
      mapSet(acks, sent, acknowledged(message));
      sent += 1;
      if (sent - checked >= WINDOW) {
        const refusal = await nextRefusal();
        if (refusal !== undefined) return refusal;
      }
    }
    while (checked < sent) {
      const refusal = await nextRefusal();
      if (refusal !== undefined) return refusal;
    }
    return undefined;
  };

  // Sends the pieces of a long argument text, then the call message, which names the bytes that
  // go apart after it as `apart` ([transfer id, byte count]), if any. Gives { answer }, the
  // promise of the host's answer to the call, or { refusal }, the refusal of a piece.
  const sendText = async (command, text, apart) => {
    let start = 0;
    let transferId;
    if (text.length > PIECE) {
      transferId = newTransferId();
      const refusal = await sendPieces(() => {
        if (text.length - start <= PIECE) return undefined;
        let end = start + PIECE;
        // A surrogate pair split across two pieces would not survive the conversion to UTF-8.
        const last = charCodeAt(text, end - 1);
        if (last >= 0xd800 && last <= 0xdbff) end -= 1;
        const piece = slice(text, start, end);
        const message = start === 0 ? ['part', key, transferId, piece, text.length, command]
                                    : ['part', key, transferId, piece];
        start = end;
        return message;
      });
      if (refusal !== undefined) return { refusal };
    }
    const rest = start === 0 ? text : slice(text, start);
    const message = apart !== undefined
      ? ['call', key, command, rest, transferId === undefined ? '' : transferId, apart[0], apart[1]]
      : transferId === undefined ? ['call', key, command, rest]
                                 : ['call', key, command, rest, transferId];
    return { answer: postMessage(message) };
  };

  const send = async (command, text, resolve, reject) => {
    try {
      const sent = await sendText(command, text);
      await settle(sent.refusal !== undefined ? sent.refusal : await sent.answer, resolve, reject);
    } catch (error) {
      reject(error);
    }
  };

  // A call whose `bytes` (a copy the caller made) go apart from its argument text, after the call
  // message, each piece encoded only as it is sent: the host may set to work on them at once and
  // answers the call when it is done with them. The call's own answer settles it. Once the call
  // is answered, or a piece is refused (the call failed or was refused), no more pieces go; a
  // piece's refusal settles the call only when the host lets the call go unanswered.
  const sendWithBytes = async (command, text, bytes, resolve, reject) => {
    try {
      const bytesId = newTransferId();
      const length = byteLengthOf(bytes);
      const sent = await sendText(command, text, [bytesId, length]);
      if (sent.refusal !== undefined) return await settle(sent.refusal, resolve, reject);
      let answered = false;
      const answer = promiseThen(sent.answer, (reply) => {
        answered = true;
        return { __proto__: null, reply };
      }, (error) => {
        answered = true;
        return { __proto__: null, failed: true, error };
      });
      let at = 0;
      let refusal;
      try {
        refusal = await sendPieces(() => {
          if (answered || at >= length) return undefined;
          const piece = toBase64(subarray(bytes, at, at + BYTES_PIECE));
          at += BYTES_PIECE;
          return ['bytes', key, bytesId, piece];
        });
      } catch (error) {
        refusal = error;
      }
      const outcome = await answer;
      if (outcome.failed) throw outcome.error;
      const reply = outcome.reply;
      if (refusal !== undefined && (typeof reply !== 'string' || reply.length === 0)) {
        if (typeof refusal !== 'string') throw refusal;
        return await settle(refusal, resolve, reject);
      }
      await settle(reply, resolve, reject);
    } catch (error) {
      reject(error);
    }
  };

  // Calls in flight. The host's main loop takes every message that has arrived in one go, so the
  // number of calls under way at once bounds how long the loop is kept from everything else; at
  // most IN_FLIGHT are under way and the rest wait here, in order. IN_FLIGHT keeps the way full. A
  // call that has been under way for LONG_OPEN ms is a long one (a dialog, a slow fetch, a wait
  // for the next event) and no longer counts, so that long calls never hold up the others;
  // the host's waits (longWaits) are long from the start.
  const IN_FLIGHT = 256;
  // The host's waits for the next thing to hand the page, marked long in its operation table.
  const longWaits = freeze(Object.assign(create(null),
    { 'event|next': true, 'global_shortcut|next': true }));
  const LONG_OPEN = 100;
  const performanceNow = uncurry(Performance.prototype.now);
  const clock = window.performance;
  let counted = 0;
  // Calls waiting to start, and calls under way that count, each in order, by sequence number.
  const waiting = new OriginalMap();
  let waitingHead = 0;
  let waitingTail = 0;
  const underWay = new OriginalMap();
  let underWayHead = 0;
  let underWayTail = 0;
  let timerArmed = false;

  // Waiting calls start in runs, once half the calls under way have ended: the host takes a run
  // of messages in one go of its loop, where calls started one by one would each cost it a go.
  const finish = (entry) => {
    if (!entry.counted) return;
    entry.counted = false;
    counted -= 1;
    if (counted <= IN_FLIGHT / 2) startWaiting();
  };
  const start = (run) => {
    ageOut();
    const entry = { at: performanceNow(clock), counted: true };
    counted += 1;
    mapSet(underWay, underWayTail++, entry);
    const done = () => finish(entry);
    promiseThen(run(), done, done);
  };
  // Forgets the calls at the front that have ended, and stops counting those that have become
  // long; gives the age at which the oldest one that still counts becomes long.
  const ageOut = () => {
    const now = performanceNow(clock);
    while (underWayHead < underWayTail) {
      const entry = mapGet(underWay, underWayHead);
      if (entry.counted && now - entry.at < LONG_OPEN) return entry.at + LONG_OPEN - now;
      mapDelete(underWay, underWayHead++);
      if (entry.counted) {
        entry.counted = false;
        counted -= 1;
      }
    }
    return undefined;
  };
  const startWaiting = () => {
    while (waitingHead < waitingTail) {
      if (counted >= IN_FLIGHT) {
        const wait = ageOut();
        if (counted >= IN_FLIGHT) {
          if (!timerArmed) {
            timerArmed = true;
            setTimer(() => {
              timerArmed = false;
              startWaiting();
            }, wait);
          }
          return;
        }
      }
      const run = mapGet(waiting, waitingHead);
      mapDelete(waiting, waitingHead++);
      start(run);
    }
  };
  const admit = (command, run) => {
    if (longWaits[command] === true) return run();
    mapSet(waiting, waitingTail++, run);
    startWaiting();
  };

  // `bytes`, when given, go apart from the argument text.
  const invoke = (command, args, bytes) => new OriginalPromise((resolve, reject) => {
    if (typeof command !== 'string') {
      throw new OriginalTypeError('the command name must be a string');
    }
    const text = stringify(args === undefined ? {} : args);
    // A lone surrogate has no UTF-8 form; it reaches the host as U+FFFD, as TextEncoder does.
    const name = toWellFormed(command);
    admit(name, () => (bytes !== undefined ? sendWithBytes(name, text, bytes, resolve, reject)
      : send(name, text === undefined ? 'null' : text, resolve, reject)));
  });

  const ignore = () => {};

  // Addresses opened during an event, by event: the application's own scripts may already have
  // opened a link during the click that the link handling below sees, and the browser should get
  // it once.
  const openedDuring = new OriginalWeakMap();
  // Events during which the page made a command call: a click that the application's scripts
  // turned into a download is theirs, and no new window opens for it as well.
  const commandDuring = new OriginalWeakMap();
  const command = (name, args) => {
    const event = currentEvent(window);
    if (event) weakSet(commandDuring, event, true);
    return invoke(name, args);
  };

  const open = (url) => {
    const event = currentEvent(window);
    if (event && typeof url === 'string') {
      let opened = weakGet(openedDuring, event);
      if (!opened) weakSet(openedDuring, event, (opened = new OriginalSet()));
      setAdd(opened, url);
    }
    return invoke('shell|open', { url });
  };

  // A function of a module's namespace: its arguments, in order, become the members `names` of the
  // argument object (a null-prototype object, so that nothing the page puts on Object.prototype
  // joins in); `bytes` names the member sent as base64: inside the argument text when short,
  // apart from it when longer than one message holds.
  const operation = (command, names, bytes) => (...values) => {
    const args = create(null);
    let apart;
    try {
      for (let i = 0; i < names.length && i < values.length; i++) {
        if (values[i] === undefined) continue;
        if (names[i] !== bytes) {
          args[names[i]] = values[i];
          continue;
        }
        const view = bytesArgument(values[i]);
        // Copied now: the page may change its array while the pieces are under way.
        if (byteLengthOf(view) > BYTES_PIECE / 4) apart = new OriginalUint8Array(view);
        else args[names[i]] = toBase64(view);
      }
    } catch (error) {
      return new OriginalPromise((resolve, reject) => reject(error));
    }
    return invoke(command, args, apart);
  };

  const app = freeze({
    getName: operation('app|get_name', []),
    getVersion: operation('app|get_version', []),
    getShellVersion: operation('app|get_shell_version', []),
    show: operation('app|show', []),
    hide: operation('app|hide', []),
  });

  const os = freeze({
    platform: operation('os|platform', []),
    version: operation('os|version', []),
    type: operation('os|type', []),
    arch: operation('os|arch', []),
    tempdir: operation('os|tempdir', []),
    locale: operation('os|locale', []),
  });

  const path = freeze({
    downloadDir: operation('path|download_dir', []),
    homeDir: operation('path|home_dir', []),
    dataDir: operation('path|data_dir', []),
    configDir: operation('path|config_dir', []),
    cacheDir: operation('path|cache_dir', []),
    tempDir: operation('path|temp_dir', []),
    appDataDir: operation('path|app_data_dir', []),
    join: (...parts) => invoke('path|join', { parts }),
    resolve: (...parts) => invoke('path|resolve', { parts }),
    normalize: operation('path|normalize', ['path']),
    dirname: operation('path|dirname', ['path']),
    basename: operation('path|basename', ['path', 'ext']),
    extname: operation('path|extname', ['path']),
    isAbsolute: operation('path|is_absolute', ['path']),
    sep: '/',
    delimiter: ':',
  });

  const fs = freeze({
    readFile: operation('fs|read_file', ['path']),
    readTextFile: operation('fs|read_text_file', ['path']),
    writeFile: operation('fs|write_file', ['path', 'contents', 'options'], 'contents'),
    writeTextFile: operation('fs|write_text_file', ['path', 'contents', 'options']),
    exists: operation('fs|exists', ['path']),
    readDir: operation('fs|read_dir', ['path']),
    copyFile: operation('fs|copy_file', ['from', 'to']),
    createDir: operation('fs|create_dir', ['path', 'options']),
    removeDir: operation('fs|remove_dir', ['path', 'options']),
    removeFile: operation('fs|remove_file', ['path']),
    rename: operation('fs|rename', ['from', 'to']),
  });

  // --- HTTP ----------------------------------------------------------------------------------------

  // A request's options as the host reads them: the body tagged by its kind (text, bytes as
  // base64, any other value as JSON), a Headers object as its list of pairs.
  const OriginalHeaders = typeof Headers === 'function' ? Headers : undefined;
  const headerEntries = OriginalHeaders ? uncurry(OriginalHeaders.prototype.entries) : undefined;
  const OriginalURL = URL;
  const REQUEST_FIELDS = ['method', 'headers', 'timeout', 'responseType'];
  const httpOptions = (options, fields) => {
    const args = create(null);
    if (options === undefined || options === null) return args;
    if (typeof options !== 'object') throw new OriginalTypeError('the options must be an object');
    for (let i = 0; i < fields.length; i++) {
      const value = options[fields[i]];
      if (value !== undefined) args[fields[i]] = value;
    }
    const headers = args.headers;
    if (OriginalHeaders && headers instanceof OriginalHeaders) {
      args.headers = arrayFrom(headerEntries(headers));
    }
    const body = options.body;
    if (body !== undefined && body !== null) {
      if (typeof body === 'string') args.body = { text: body };
      else if (body instanceof OriginalArrayBuffer || isView(body)) {
        args.body = { bytes: toBase64(bytesArgument(body)) };
      } else if (typeof body === 'function' || typeof body === 'symbol' ||
                 typeof body === 'bigint') {
        throw new OriginalTypeError('the body must be a string, bytes or a JSON value');
      } else args.body = { json: body };
    }
    return args;
  };
  const address = (url) => (url instanceof OriginalURL ? OriginalString(url) : url);
  // Builds the arguments first: a bad option rejects the call before anything is sent.
  const httpCall = (command, build) => {
    let args;
    try {
      args = build();
    } catch (error) {
      return new OriginalPromise((resolve, reject) => reject(error));
    }
    return invoke(command, args);
  };
  const httpClient = (client) => freeze({
    request: (options) => httpCall('http|request', () => {
      const args = httpOptions(options, REQUEST_FIELDS);
      args.url = address(options && options.url);
      return { client, options: args };
    }),
    drop: () => invoke('http|drop_client', { client }),
  });
  const http = freeze({
    fetch: (url, options) => httpCall('http|fetch',
      () => ({ url: address(url), options: httpOptions(options, REQUEST_FIELDS) })),
    createClient: (options) => promiseThen(
      httpCall('http|create_client', () => ({ options: httpOptions(options, ['headers', 'timeout']) })),
      httpClient),
  });

  const process = freeze({
    exit: operation('process|exit', ['code']),
    relaunch: operation('process|relaunch', []),
  });

  // --- dialogs, notifications, clipboard and global shortcuts --------------------------------------

  const dialog = freeze({
    open: operation('dialog|open', ['options']),
    save: operation('dialog|save', ['options']),
    message: operation('dialog|message', ['text', 'options']),
    ask: operation('dialog|ask', ['text', 'options']),
    confirm: operation('dialog|confirm', ['text', 'options']),
  });

  const notification = freeze({
    send: operation('notification|send', ['options']),
    permission: operation('notification|permission', []),
    requestPermission: operation('notification|request_permission', []),
  });

  const clipboard = freeze({
    writeText: operation('clipboard|write_text', ['text']),
    readText: operation('clipboard|read_text', []),
  });

  // Handlers by the host's name of each combination; the host answers 'global_shortcut|next'
  // with the name of each press of a shortcut this page holds, and with null once it holds none.
  const shortcutHandlers = new OriginalMap();
  let waitingForPresses = false;
  const runHandler = (handler, text) => {
    try {
      handler(text);
    } catch (error) {
      if (reportError) reportError(error);
    }
  };
  const waitForPress = () => {
    if (waitingForPresses) return;
    waitingForPresses = true;
    promiseThen(invoke('global_shortcut|next', {}), (name) => {
      waitingForPresses = false;
      const entry = typeof name === 'string' ? mapGet(shortcutHandlers, name) : undefined;
      if (entry) runHandler(entry.handler, entry.text);
      if (mapSize(shortcutHandlers) > 0) waitForPress();
    }, () => { waitingForPresses = false; });
  };
  const globalShortcut = freeze({
    // One accelerator or a list of them, all with the same handler; all are registered or none.
    register: (accelerators, handler) => {
      if (typeof handler !== 'function') {
        return new OriginalPromise((resolve, reject) => {
          reject(new OriginalTypeError('the handler must be a function'));
        });
      }
      const texts = isArray(accelerators) ? arrayFrom(accelerators) : [accelerators];
      return promiseThen(invoke('global_shortcut|register', { accelerators: texts }), (names) => {
        for (let i = 0; i < names.length; i++) mapSet(shortcutHandlers, names[i], { handler, text: texts[i] });
        waitForPress();
        return null;
      });
    },
    unregister: (accelerator) =>
      promiseThen(invoke('global_shortcut|unregister', { accelerator }), (name) => {
        mapDelete(shortcutHandlers, name);
        return null;
      }),
    unregisterAll: () => promiseThen(invoke('global_shortcut|unregister_all', {}), () => {
      mapClear(shortcutHandlers);
      return null;
    }),
    isRegistered: operation('global_shortcut|is_registered', ['accelerator']),
  });

  // Events: handlers by event name, each entry {handler, once, stop}. The host answers
  // 'event|next' with {events, dropped}: what was queued for this page, and how many events a
  // full queue let go since the last answer; null when the host knows of no listener of this page.
  // Every listen is counted by the host and undone by one unlisten, so the two may arrive in
  // either order.
  const eventHandlers = new OriginalMap();
  let waitingForEvents = false;
  let listensAnswered = 0;
  const deliverEvent = (item) => {
    const entries = mapGet(eventHandlers, item.event);
    if (!entries) return;
    // Handlers added while this event is handed out wait for the next one.
    const now = [];
    setForEach(entries, (entry) => { now[now.length] = entry; });
    for (let i = 0; i < now.length; i++) {
      const entry = now[i];
      if (!setHas(entries, entry)) continue;  // stopped by an earlier handler
      if (entry.once) entry.stop();
      runHandler(entry.handler,
        freeze({ event: item.event, windowLabel: item.windowLabel, payload: item.payload }));
    }
  };
  const waitForEvents = () => {
    if (waitingForEvents || mapSize(eventHandlers) === 0) return;
    waitingForEvents = true;
    const listensBefore = listensAnswered;
    promiseThen(invoke('event|next', {}), (answer) => {
      waitingForEvents = false;
      if (answer === null || typeof answer !== 'object') {
        // The host knew of no listener when it answered. A listen answered since then asks
        // again; one it has not answered yet asks when it is answered.
        if (listensAnswered !== listensBefore) waitForEvents();
        return;
      }
      if (answer.dropped > 0) {
        warn('Orsel: ' + answer.dropped + ' events for this page were dropped: it fell behind');
      }
      const events = isArray(answer.events) ? answer.events : [];
      for (let i = 0; i < events.length; i++) deliverEvent(events[i]);
      waitForEvents();
    }, () => { waitingForEvents = false; });
  };
  const listenFor = (name, handler, once) => {
    if (typeof handler !== 'function') {
      return new OriginalPromise((resolve, reject) => {
        reject(new OriginalTypeError('the handler must be a function'));
      });
    }
    let entries = mapGet(eventHandlers, name);
    if (!entries) mapSet(eventHandlers, name, (entries = new OriginalSet()));
    const forget = () => {
      if (!setDelete(entries, entry)) return false;
      if (setSize(entries) === 0 && mapGet(eventHandlers, name) === entries) {
        mapDelete(eventHandlers, name);
      }
      return true;
    };
    // Stops listening; a second call does nothing.
    const stop = () => {
      if (forget()) promiseThen(invoke('event|unlisten', { event: name }), undefined, ignore);
    };
    const entry = { handler, once, stop };
    setAdd(entries, entry);
    return promiseThen(invoke('event|listen', { event: name }), () => {
      listensAnswered++;
      waitForEvents();
      return stop;
    }, (error) => {
      forget();
      throw error;
    });
  };
  const eventModule = freeze({
    listen: (name, handler) => listenFor(name, handler, false),
    once: (name, handler) => listenFor(name, handler, true),
    emit: operation('event|emit', ['event', 'payload']),
    emitTo: operation('event|emit_to', ['label', 'event', 'payload']),
  });

  // --- programs -----------------------------------------------------------------------------------

  // Programs the program scope of the shell configuration allows. A spawned program's output and
  // end come as the event 'orsel://child' to the window that started it: {pid, kind: 'stdout' or
  // 'stderr', data} for each piece of output as text, then {pid, kind: 'close', code, signal}.
  // The script listens to it before its first spawn, so no output comes before the listening,
  // and hands each to the handlers given to spawn. Output may come before spawn's answer: it waits,
  // and the handlers get it once the page has the program's handle, ahead of what comes later.
  const CHILD_EVENT = 'orsel://child';
  const CHILD_HANDLERS = ['onStdout', 'onStderr', 'onClose'];
  const rejected = (error) => new OriginalPromise((resolve, reject) => reject(error));
  // By pid: {handlers, queue}; queue holds what waits for the page to have the handle.
  const spawned = new OriginalMap();
  // By pid: what came for a program whose spawn has not been answered yet.
  const early = new OriginalMap();
  let spawnsUnderWay = 0;
  let childListening;
  const toChildHandlers = (handlers, payload) => {
    if (payload.kind === 'close') {
      if (handlers.onClose) {
        runHandler(handlers.onClose, freeze({ code: payload.code, signal: payload.signal }));
      }
    } else if (payload.kind === 'stdout' || payload.kind === 'stderr') {
      const handler = payload.kind === 'stdout' ? handlers.onStdout : handlers.onStderr;
      if (handler) runHandler(handler, payload.data);
    }
  };
  const onChildEvent = (event) => {
    const payload = event.payload;
    if (payload === null || typeof payload !== 'object') return;
    const child = mapGet(spawned, payload.pid);
    if (child) {
      if (payload.kind === 'close') mapDelete(spawned, payload.pid);
      if (child.queue) child.queue[child.queue.length] = payload;
      else toChildHandlers(child.handlers, payload);
    } else if (spawnsUnderWay > 0) {  // else: a program of the document before this one
      let waiting = mapGet(early, payload.pid);
      if (!waiting) mapSet(early, payload.pid, (waiting = []));
      waiting[waiting.length] = payload;
    }
  };
  const listenToChildren = () => {
    if (!childListening) {
      childListening = promiseThen(listenFor(CHILD_EVENT, onChildEvent, false), undefined,
        (error) => {
          childListening = undefined;
          throw error;
        });
    }
    return childListening;
  };
  const childHandlersOf = (options) => {
    const handlers = create(null);
    if (options === undefined || options === null) return handlers;
    if (typeof options !== 'object') throw new OriginalTypeError('the options must be an object');
    for (let i = 0; i < CHILD_HANDLERS.length; i++) {
      const handler = options[CHILD_HANDLERS[i]];
      if (handler === undefined) continue;
      if (typeof handler !== 'function') {
        throw new OriginalTypeError(CHILD_HANDLERS[i] + ' must be a function');
      }
      handlers[CHILD_HANDLERS[i]] = handler;
    }
    return handlers;
  };
  const pidArgs = (pid) => {
    const args = create(null);
    args.pid = pid;
    return args;
  };
  const childHandle = (pid) => freeze({
    pid,
    // Text goes as UTF-8; bytes (a Uint8Array, typed array or ArrayBuffer) as they are.
    write: (data) => {
      const args = pidArgs(pid);
      try {
        if (typeof data === 'string') args.data = data;
        else args.bytes = toBase64(bytesArgument(data));
      } catch (error) {
        return rejected(error);
      }
      return invoke('shell|write', args);
    },
    closeInput: () => invoke('shell|close_input', pidArgs(pid)),
    kill: () => invoke('shell|kill', pidArgs(pid)),
  });
  const spawnsSettled = () => {
    spawnsUnderWay -= 1;
    if (spawnsUnderWay === 0) mapClear(early);
  };
  const spawn = (program, args, options) => {
    let handlers;
    try {
      handlers = childHandlersOf(options);
    } catch (error) {
      return rejected(error);
    }
    const call = create(null);
    call.program = program;
    if (args !== undefined) call.args = args;
    return promiseThen(listenToChildren(), () => {
      spawnsUnderWay += 1;
      return promiseThen(invoke('shell|spawn', call), (pid) => {
        const child = { handlers, queue: mapGet(early, pid) || [] };
        mapDelete(early, pid);
        spawnsSettled();
        let closed = false;
        for (let i = 0; i < child.queue.length; i++) {
          if (child.queue[i].kind === 'close') closed = true;
        }
        if (!closed) mapSet(spawned, pid, child);
        setTimer(() => {
          const queue = child.queue;
          child.queue = undefined;
          for (let i = 0; i < queue.length; i++) toChildHandlers(handlers, queue[i]);
        }, 0);
        return childHandle(pid);
      }, (error) => {
        spawnsSettled();
        throw error;
      });
    });
  };

  const shell = freeze({
    open,
    execute: operation('shell|execute', ['program', 'args']),
    spawn,
  });

  // --- windows ------------------------------------------------------------------------------------

  // A window handle's functions: [name, the host's operation, the argument's member]. A switch's
  // argument is taken as true or false. Sizes and positions are logical (CSS) pixels:
  // { width, height } and { x, y }.
  const SWITCH = true;
  const handleOperations = [
    ['innerSize', 'inner_size'], ['outerSize', 'outer_size'],
    ['innerPosition', 'inner_position'], ['outerPosition', 'outer_position'],
    ['scaleFactor', 'scale_factor'],
    ['isMaximized', 'is_maximized'], ['isMinimized', 'is_minimized'],
    ['isVisible', 'is_visible'], ['isFocused', 'is_focused'], ['isFullscreen', 'is_fullscreen'],
    ['isDecorated', 'is_decorated'], ['isResizable', 'is_resizable'], ['title', 'title'],
    ['setSize', 'set_size', 'size'], ['setPosition', 'set_position', 'position'],
    ['maximize', 'maximize'], ['unmaximize', 'unmaximize'], ['toggleMaximize', 'toggle_maximize'],
    ['minimize', 'minimize'], ['unminimize', 'unminimize'], ['show', 'show'], ['hide', 'hide'],
    ['setFocus', 'set_focus'], ['setFullscreen', 'set_fullscreen', 'fullscreen', SWITCH],
    ['setDecorations', 'set_decorations', 'decorations', SWITCH],
    ['setResizable', 'set_resizable', 'resizable', SWITCH],
    ['setAlwaysOnTop', 'set_always_on_top', 'alwaysOnTop', SWITCH],
    ['setTitle', 'set_title', 'title'], ['close', 'close'], ['startDragging', 'start_dragging'],
  ];
  // Read into null-prototype records now, while the built-ins are the engine's own: handles are
  // made later, when the page may have changed them.
  const handleTable = [];
  for (let i = 0; i < handleOperations.length; i++) {
    const entry = handleOperations[i];
    handleTable[i] = freeze(Object.assign(create(null),
      { name: entry[0], op: entry[1], member: entry[2], isSwitch: entry[3] === SWITCH }));
  }
  // The calling page's own window sends "window|<op>"; any window by label "windows|<op>" with
  // its label, which the host looks up at each call.
  const windowHandle = (label) => {
    const handle = create(null);
    const own = label === undefined;
    defineProperty(handle, 'label', { value: own ? windowLabel : label, enumerable: true });
    for (let i = 0; i < handleTable.length; i++) {
      const { name, op, member, isSwitch } = handleTable[i];
      const command = (own ? 'window|' : 'windows|') + op;
      const call = (value) => {
        const args = create(null);
        if (!own) args.label = label;
        if (member !== undefined && (isSwitch || value !== undefined)) {
          args[member] = isSwitch ? !!value : value;
        }
        return invoke(command, args);
      };
      defineProperty(handle, name, { value: call, enumerable: true });
    }
    return freeze(handle);
  };
  const appWindow = windowHandle(undefined);
  const toHandle = (label) => windowHandle(label);
  const windows = freeze({
    create: (label, options) => promiseThen(invoke('windows|create', { label, options }), toHandle),
    get: (label) => promiseThen(invoke('windows|get', { label }), toHandle),
    getAll: () => promiseThen(invoke('windows|get_all', {}), (labels) => {
      const handles = [];
      for (let i = 0; i < labels.length; i++) handles[i] = windowHandle(labels[i]);
      return handles;
    }),
  });

  defineProperty(window, '__ORSEL__', {
    value: freeze({
      invoke: command,
      open,
      window: appWindow,
      windows,
      app,
      os,
      path,
      fs,
      http,
      process,
      shell,
      dialog,
      notification,
      clipboard,
      globalShortcut,
      event: eventModule,
      // true when the host takes this page's calls, false when it refuses them, undefined until
      // it has said.
      letIn: () => letIn,
    }),
    writable: false,
    configurable: false,
    enumerable: false,
  });

  // The host's answer to the page-load notice: whether it takes this page's calls (undefined
  // until it comes). Where it does not, links and new windows are left to the web view, whose own
  // handling opens them.
  let letIn;
  promiseThen(invoke('shell|page_loaded', { url: window.location.href }), (answer) => {
    if (typeof answer === 'boolean') letIn = answer;
  }, ignore);

  // Links meant for a new window open with the system's handler instead, even when another
  // listener has already cancelled the click.
  const openable = (href) => startsWith(href, 'http://') || startsWith(href, 'https://') ||
                             startsWith(href, 'mailto:') || startsWith(href, 'tel:');
  const onClick = (event) => {
    if (letIn === false) return;
    const target = event.target;
    const link = target instanceof OriginalElement ? closest(target, 'a[href], area[href]') : null;
    if (!link) return;
    const href = link.href;
    if (typeof href !== 'string' || !openable(href)) return;
    let newWindow = link.target === '_blank';
    if (!newWindow && !link.target) {
      const base = querySelector(document, 'base[target]');
      newWindow = !!base && base.target === '_blank';
    }
    if (!newWindow || weakGet(commandDuring, event)) return;
    preventDefault(event);
    const opened = weakGet(openedDuring, event);
    if (!opened || !setHas(opened, href)) promiseThen(open(href), undefined, ignore);
  };
  const listen = () => {
    const body = bodyOf(document);
    if (body) addEventListener(body, 'click', onClick);
  };
  if (document.readyState === 'loading') addEventListener(document, 'DOMContentLoaded', listen);
  else listen();

  // --- the page-side behaviour of every page -------------------------------------------------------

  // alert shows the shell's message dialog and returns at once; a refused call (a page outside
  // the access scope) stays quiet. confirm is the engine's own, which the shell answers with its
  // confirm dialog: the page's call returns true or false once the user has answered, as every
  // site's `if (confirm(...))` expects.
  const toText = (value) => (value === undefined ? '' : OriginalString(value));
  defineProperty(window, 'alert', {
    value: function alert(message) {
      promiseThen(invoke('dialog|message', { text: toText(message) }), undefined, ignore);
    },
    writable: true, configurable: true, enumerable: true,
  });

  // Notifications go to the desktop through the page API. The permission is the host's answer
  // ("granted" when a notification service runs, else "denied"); "default" until it comes.
  let permission = 'default';
  const learnPermission = (command) => promiseThen(invoke(command, {}), (answer) => {
    if (answer === 'granted' || answer === 'denied') permission = answer;
    return permission;
  }, () => (permission = 'denied'));
  promiseThen(learnPermission('notification|permission'), undefined, ignore);

  class Notification extends OriginalEventTarget {
    constructor(title, options) {
      super();
      const given = options === undefined || options === null ? {} : options;
      const text = (value) => (value === undefined || value === null ? '' : OriginalString(value));
      const fields = { title: OriginalString(title), body: text(given.body), icon: text(given.icon),
                       tag: text(given.tag), data: given.data === undefined ? null : given.data };
      const names = keysOf(fields);
      for (let i = 0; i < names.length; i++) {
        defineProperty(this, names[i], { value: fields[names[i]], enumerable: true });
      }
      this.onshow = null;
      this.onerror = null;
      this.onclick = null;
      this.onclose = null;
      const fire = (type) => {
        const event = new OriginalEvent(type);
        dispatchEvent(this, event);
        const handler = this['on' + type];
        if (typeof handler === 'function') runHandler(() => apply(handler, this, [event]));
      };
      if (permission === 'denied') {
        promiseThen(new OriginalPromise((resolve) => resolve()), () => fire('error'));
        return;
      }
      promiseThen(invoke('notification|send',
        { options: { title: fields.title, body: fields.body, icon: fields.icon } }),
        () => fire('show'), () => fire('error'));
    }
    close() {}
    static get permission() { return permission; }
    static requestPermission(callback) {
      const answered = learnPermission('notification|request_permission');
      if (typeof callback === 'function') promiseThen(answered, (answer) => runHandler(callback, answer));
      return answered;
    }
  }
  defineProperty(window, 'Notification', {
    value: Notification, writable: true, configurable: true, enumerable: false,
  });

  // Drag regions: a left press on an element that itself carries the attribute moves the window,
  // a double press maximizes or restores it. The shell's listener comes first, so the page never
  // sees the press.
  const DRAG_REGION = 'data-orsel-drag-region';
  const onPress = (event) => {
    const target = targetOf(event);
    if (buttonOf(event) !== 0 || !(target instanceof OriginalElement) ||
        !hasAttribute(target, DRAG_REGION)) return;
    preventDefault(event);
    stopImmediatePropagation(event);
    // Presses in quick succession count on (3, 4, ...): each second one toggles again.
    const command = detailOf(event) % 2 === 0 ? 'window|toggle_maximize' : 'window|start_dragging';
    promiseThen(invoke(command, {}), undefined, ignore);
  };
  addEventListener(window, 'mousedown', onPress, true);
})
