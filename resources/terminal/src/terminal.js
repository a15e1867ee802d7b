// The terminal page: an xterm.js terminal driven by the application through window.peerTerminal and
// reporting back through the "terminalEvents" message handler.
//
// Program reports: a program in the terminal reports its status with OSC 7770 ; <report> BEL (or ST),
// and the shell marks each prompt with OSC 133 ; A (the semantic prompt mark).
import { Terminal } from '@xterm/xterm';
import { FitAddon } from '@xterm/addon-fit';
import { ImageAddon } from '@xterm/addon-image';
import { SerializeAddon } from '@xterm/addon-serialize';
import { SearchAddon } from '@xterm/addon-search';
import { WebLinksAddon } from '@xterm/addon-web-links';
import { Unicode11Addon } from '@xterm/addon-unicode11';
import '@xterm/xterm/css/xterm.css';

const PROGRAM_REPORT_OSC = 7770;
const PROMPT_OSC = 133;
const MAX_MESSAGE_BYTES = 1024;      // input and reply pieces
const MAX_SERIALIZED_BYTES = 512000; // the application refuses 512001 bytes or more
const MAX_STATUS_BYTES = 4087;

const labels = window.vexaTerminalLabels || {};

// While output floods in, the terminal redraws at most every 50 ms: drawing every frame would take the
// page's whole time from parsing. A flood is more than FLOOD_UNITS of output within 100 ms, so an echo
// while typing, however fast, is drawn on the next frame as in an idle terminal.
const FLOOD_WINDOW_MS = 100;
const FLOOD_FRAME_MS = 50;
const FLOOD_UNITS = 16384;
let lastFloodAt = -Infinity;  // the last write that made a flood
let lastFloodFrameAt = 0;
let recentUnits = 0;
let recentSince = -Infinity;
function noteWrite(units) {
  const now = performance.now();
  if (now - recentSince >= FLOOD_WINDOW_MS) {
    recentSince = now;
    recentUnits = 0;
  }
  recentUnits += units;
  if (recentUnits > FLOOD_UNITS) lastFloodAt = now;
}
const nativeAnimationFrame = window.requestAnimationFrame.bind(window);
const nativeCancelAnimationFrame = window.cancelAnimationFrame.bind(window);
const frames = new Map();  // our id -> the native id it waits on now
let nextFrameId = 1;
// An idle page draws at once instead of on the next animation frame (up to a frame later): the first
// request after a quiet frame runs as soon as the task that made it is over (a microtask, not a task
// of its own behind whatever else the page has queued), so a key's echo is drawn as soon as it is parsed.
// Requests that follow within a frame, and every one while flooding, wait for frames as before, so an
// animation that asks again from its callback still runs once a frame.
const IDLE_FRAME_MS = 17;
let lastFrameAt = -Infinity;
const soonCallbacks = [];
function runSoon() {
  const due = soonCallbacks.splice(0);
  for (const run of due) run(performance.now());
}
window.requestAnimationFrame = (callback) => {
  const id = nextFrameId++;
  const frame = (time) => {
    const now = performance.now();
    const flooding = now - lastFloodAt < FLOOD_WINDOW_MS;
    if (flooding && now - lastFloodFrameAt < FLOOD_FRAME_MS) {
      frames.set(id, nativeAnimationFrame(frame));
      return;
    }
    if (!frames.has(id)) return;  // cancelled while waiting for the next task
    frames.delete(id);
    if (flooding) lastFloodFrameAt = now;
    lastFrameAt = now;
    callback(time);
  };
  const now = performance.now();
  if (now - lastFrameAt >= IDLE_FRAME_MS && now - lastFloodAt >= FLOOD_WINDOW_MS) {
    lastFrameAt = now;
    frames.set(id, null);
    if (soonCallbacks.length === 0) queueMicrotask(runSoon);
    soonCallbacks.push(frame);
  } else {
    frames.set(id, nativeAnimationFrame(frame));
  }
  return id;
};
window.cancelAnimationFrame = (id) => {
  const native = frames.get(id);
  if (native !== undefined && native !== null) nativeCancelAnimationFrame(native);
  frames.delete(id);
};
const encoder = new TextEncoder();

function post(message) {
  try {
    window.webkit.messageHandlers.terminalEvents.postMessage(message);
  } catch (_) {
    // No application around (a plain browser): nothing to tell.
  }
}

function bytesToBase64(bytes) {
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000) {
    binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  }
  return btoa(binary);
}

function base64ToBytes(text) {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

function utf8Length(text) {
  return encoder.encode(text).length;
}

// Sends bytes as messages of at most 1024 bytes each, in order.
// Stage marks for the typing benchmark, in microseconds since the epoch (off unless the application asks).
let stageTrace = false;
function stage(name) {
  if (stageTrace) post({ type: 'stage', stage: name, at: Math.round((performance.timeOrigin + performance.now()) * 1000) });
}

function postBytes(type, bytes) {
  if (type === 'input') stage('post-input');
  for (let offset = 0; offset < bytes.length; offset += MAX_MESSAGE_BYTES) {
    post({ type, value: bytesToBase64(bytes.subarray(offset, offset + MAX_MESSAGE_BYTES)) });
  }
}

const state = {
  isHost: false,
  ready: false,
  inputEnabled: false,
  repliesEnabled: false,
  viewportActive: false,
  webLinksEnabled: false,
  sharedRoots: [],
  sharedHome: '',
  inlineImages: false,
  fixedGrid: null,          // {cols, rows} set by the application, or null to fit the view
  sharedViewport: false,
  userEventDepth: 0,        // > 0 while a user event (key, paste, mouse) is being handled
  lastResize: '',
  nativeBackground: false,
};

const container = document.getElementById('terminal');
const viewBox = document.getElementById('view-box');
const bell = document.getElementById('bell');

const term = new Terminal({
  allowProposedApi: true,
  allowTransparency: true,
  convertEol: false,
  cursorBlink: true,
  fontFamily: 'Menlo, monospace',
  fontSize: 13,
  scrollback: 10000,
  macOptionIsMeta: false,
  theme: { foreground: '#e3e9e8', background: '#101416' },
});

const fit = new FitAddon();
const serializer = new SerializeAddon();
const search = new SearchAddon();
const unicode11 = new Unicode11Addon();
term.loadAddon(fit);
term.loadAddon(serializer);
term.loadAddon(search);
term.loadAddon(unicode11);
term.unicode.activeVersion = '11';
term.open(container);
if (labels['terminal.mac.title'] && term.textarea) term.textarea.setAttribute('aria-label', labels['terminal.mac.title']);

let imageAddon = null;
let webLinks = null;
let pathLinks = null;

// --- input and replies ----------------------------------------------------------------------------

// Data the terminal emits while the user acts is input; everything else (answers to queries that the
// program wrote) is a reply.
function duringUserEvent(fn) {
  state.userEventDepth++;
  try {
    return fn();
  } finally {
    state.userEventDepth--;
  }
}
// A viewer's grid follows the host's size and can leave part of the page empty; a press there still
// means the terminal, and must not move the focus to the page's body, where keys go nowhere. So does a
// press in the padding around the grid, which is the container's own.
document.addEventListener('mousedown', (event) => {
  if (event.target !== container && container.contains(event.target)) return;
  event.preventDefault();
  term.focus();
}, true);
// The terminal's input field can take the focus while the web view does not hold the window's (the page
// focusing it itself, a press the view did not take as its own): the page would show a focused terminal
// while keys go nowhere, so the application is asked to give the view the window's focus.
if (term.textarea) {
  term.textarea.addEventListener('focus', () => {
    if (state.inputEnabled && !document.hasFocus()) post({ type: 'terminalFocused' });
  });
}
for (const type of ['keydown', 'keypress', 'input', 'compositionend', 'paste', 'mousedown', 'mouseup', 'mousemove', 'wheel', 'drop']) {
  // Counted until the whole dispatch of the event is over, whatever its listeners do with it.
  container.addEventListener(type, () => {
    state.userEventDepth++;
    setTimeout(() => { state.userEventDepth = Math.max(0, state.userEventDepth - 1); }, 0);
  }, true);
}

function emit(bytes) {
  if (bytes.length === 0) return;
  if (state.userEventDepth > 0) {
    if (state.inputEnabled) postBytes('input', bytes);
  } else if (state.repliesEnabled) {
    postBytes('reply', bytes);
  } else if (state.inputEnabled && document.hasFocus() && document.activeElement === term.textarea) {
    // Focus reports and the like while the user works in the terminal.
    postBytes('input', bytes);
  }
}
term.onData((data) => emit(encoder.encode(data)));
term.onBinary((data) => {
  const bytes = new Uint8Array(data.length);
  for (let i = 0; i < data.length; i++) bytes[i] = data.charCodeAt(i) & 0xff;
  emit(bytes);
});

term.attachCustomKeyEventHandler((event) => {
  if (event.type === 'keydown' && event.ctrlKey && event.shiftKey && (event.key === 'C' || event.key === 'c')) {
    const text = term.getSelection();
    if (text) post({ type: 'copySelection', text });
    return false;
  }
  if (!state.inputEnabled) return false;
  return true;
});

// --- titles, program reports, prompts ---------------------------------------------------------------

term.onTitleChange((title) => {
  if (!state.isHost || !state.ready) return;
  post({ type: 'windowTitle', value: String(title) });
});

term.parser.registerOscHandler(PROGRAM_REPORT_OSC, (data) => {
  if (state.isHost && state.ready && utf8Length(data) <= MAX_STATUS_BYTES) post({ type: 'programStatus', value: data });
  return true;
});
term.parser.registerOscHandler(PROMPT_OSC, (data) => {
  if (state.isHost && state.ready && (data === 'A' || data.startsWith('A;'))) post({ type: 'programPrompt' });
  return false; // others may handle the rest of the semantic marks
});

term.onBell(() => {
  if (!term.options.visualBell) return;
  bell.classList.add('flash');
  setTimeout(() => bell.classList.remove('flash'), 60);
});

term.onSelectionChange(() => post({ type: 'selection', selected: term.hasSelection() }));

// --- sizes ------------------------------------------------------------------------------------------

function cellSize() {
  try {
    const dims = term._core._renderService.dimensions;
    const w = dims.css.cell.width;
    const h = dims.css.cell.height;
    if (w > 0 && h > 0) return { width: w, height: h };
  } catch (_) { /* measured below */ }
  return null;
}

// The grid the view holds at its size. A fixed grid shrinks the terminal's box to it, so the box it would
// fill is measured then, with the fit addon's own reckoning.
function viewGrid() {
  if (!state.fixedGrid) return fit.proposeDimensions();
  const cell = cellSize();
  if (!cell) return undefined;
  const box = getComputedStyle(viewBox);
  const element = getComputedStyle(term.element);
  const scrollbar = term.options.scrollback === 0 ? 0 : (term.options.overviewRuler?.width || 14);
  const width = Math.max(0, parseInt(box.width)) - parseInt(element.paddingLeft) - parseInt(element.paddingRight) - scrollbar;
  const height = parseInt(box.height) - parseInt(element.paddingTop) - parseInt(element.paddingBottom);
  return { cols: Math.max(2, Math.floor(width / cell.width)), rows: Math.max(1, Math.floor(height / cell.height)) };
}

function reportResize(force) {
  let cols = term.cols;
  let rows = term.rows;
  // A viewer asks the host for the grid its view holds. The grid the host gave it is no answer: sent back,
  // each acknowledgement would be answered with the one before, and the grid would flip between them.
  if (!state.isHost && state.fixedGrid) {
    const wanted = viewGrid();
    if (wanted && wanted.cols >= 2 && wanted.rows >= 1) {
      cols = Math.min(500, wanted.cols);
      rows = Math.min(250, wanted.rows);
    }
  }
  const message = { type: 'resize', cols, rows, stableCols: cols, stableRows: rows };
  if (state.isHost) {
    const cell = cellSize();
    if (cell && cell.width >= 1 && cell.width <= 128 && cell.height >= 1 && cell.height <= 128) {
      message.cellWidth = cell.width;
      message.cellHeight = cell.height;
    }
  }
  const key = JSON.stringify(message);
  if (!force && key === state.lastResize) return;
  state.lastResize = key;
  if (message.cols >= 2 && message.rows >= 1) post(message);
}

function layout() {
  if (state.fixedGrid) {
    const { cols, rows } = state.fixedGrid;
    if (term.cols !== cols || term.rows !== rows) term.resize(cols, rows);
    if (state.isHost) askHostSize();
  } else {
    try {
      const proposed = viewGrid();
      if (proposed && proposed.cols >= 2 && proposed.rows >= 1) {
        const cols = Math.min(500, proposed.cols);
        const rows = Math.min(250, proposed.rows);
        if (term.cols !== cols || term.rows !== rows) term.resize(cols, rows);
      }
    } catch (_) { /* not laid out yet */ }
  }
  reportResize(false);
}

// A host page whose grid is fixed by its viewers asks the window for the room the grid needs.
function askHostSize() {
  const cell = cellSize();
  if (!cell || !state.fixedGrid) return;
  const style = getComputedStyle(container);
  const padX = parseFloat(style.paddingLeft) + parseFloat(style.paddingRight);
  const padY = parseFloat(style.paddingTop) + parseFloat(style.paddingBottom);
  const width = Math.ceil(state.fixedGrid.cols * cell.width + padX + 14);
  const height = Math.ceil(state.fixedGrid.rows * cell.height + padY);
  if (width > window.innerWidth || height > window.innerHeight) post({ type: 'hostGridSize', width, height });
}

new ResizeObserver(() => layout()).observe(document.body);
window.addEventListener('resize', () => layout());
term.onResize(() => reportResize(false));

// --- links ------------------------------------------------------------------------------------------

function updateLinks() {
  const webWanted = !state.isHost && state.webLinksEnabled;
  if (webWanted && !webLinks) {
    webLinks = new WebLinksAddon((event, uri) => {
      if (!state.isHost && state.webLinksEnabled) post({ type: 'openURL', url: uri });
    });
    term.loadAddon(webLinks);
  } else if (!webWanted && webLinks) {
    webLinks.dispose();
    webLinks = null;
  }
  if (pathLinks) {
    pathLinks.dispose();
    pathLinks = null;
  }
  if (!state.isHost && state.sharedRoots.length > 0) {
    pathLinks = term.registerLinkProvider({ provideLinks: providePathLinks });
  }
}

function expandHome(path) {
  if (state.sharedHome && (path === '~' || path.startsWith('~/'))) return state.sharedHome + path.slice(1);
  return path;
}

function underSharedRoot(path) {
  const full = expandHome(path);
  return state.sharedRoots.some((root) => full === root || full.startsWith(root.endsWith('/') ? root : root + '/'));
}

function providePathLinks(line, callback) {
  const buffer = term.buffer.active.getLine(line - 1);
  if (!buffer) return callback(undefined);
  const text = buffer.translateToString(true);
  const links = [];
  const pattern = /(?:~|\/)[^\s'"`<>|;:()\[\]{}]*/g;
  let match;
  while ((match = pattern.exec(text))) {
    const path = match[0].replace(/[.,]+$/, '');
    if (path.length < 2 || !underSharedRoot(path)) continue;
    const start = match.index + 1;
    links.push({
      range: { start: { x: start, y: line }, end: { x: start + path.length - 1, y: line } },
      text: path,
      activate: () => {
        if (!state.isHost && state.sharedRoots.length > 0) post({ type: 'openSharedPath', path });
      },
    });
  }
  callback(links.length ? links : undefined);
}

// --- inline images ------------------------------------------------------------------------------------

// The addon makes its sixel decoder asynchronously, and drops for good an image parsed before it has one:
// output waits (see writeToTerminal) until the decoder is set, or the addon is dropped again.
let imagesReady = null;
let endImagesWait = null;

function decoderSet(addon) {
  const handler = addon._handlers && addon._handlers.get('sixel');
  if (!handler || handler._dec) return null;
  return new Promise((resolve) => {
    endImagesWait = resolve;
    Object.defineProperty(handler, '_dec', {
      configurable: true,
      get: () => undefined,
      set: (decoder) => {
        Object.defineProperty(handler, '_dec', { value: decoder, writable: true, configurable: true });
        resolve();
      },
    });
  }).then(() => {
    endImagesWait = null;
    imagesReady = null;
  });
}

function updateImages() {
  if (state.inlineImages && !imageAddon) {
    imageAddon = new ImageAddon({ sixelSupport: true, iipSupport: false, enableSizeReports: true, showPlaceholder: true });
    term.loadAddon(imageAddon);
    imagesReady = decoderSet(imageAddon);
  } else if (!state.inlineImages && imageAddon) {
    imageAddon.dispose();
    imageAddon = null;
    if (endImagesWait) endImagesWait();
  }
}

// --- serialize ------------------------------------------------------------------------------------------

function serializeWithinLimit() {
  let scrollback = term.buffer.active.length;
  for (;;) {
    const text = serializer.serialize({ scrollback, excludeModes: false, excludeAltBuffer: false });
    if (utf8Length(text) <= MAX_SERIALIZED_BYTES) return text;
    if (scrollback === 0) {
      // Even the screen alone is too large (wide attributes): keep its plain text and the modes.
      const modes = serializer.serialize({ scrollback: 0, excludeModes: false }).match(/(\x1b\[\?[0-9;]*[hl])+$/);
      let plain = '';
      for (let i = 0; i < term.rows; i++) {
        const line = term.buffer.active.getLine(term.buffer.active.viewportY + i);
        plain += (line ? line.translateToString(true) : '') + (i + 1 < term.rows ? '\r\n' : '');
      }
      const tail = modes ? modes[0] : '';
      while (utf8Length(plain + tail) > MAX_SERIALIZED_BYTES) plain = plain.slice(0, Math.floor(plain.length / 2));
      return plain + tail;
    }
    scrollback = Math.floor(scrollback / 2);
  }
}

// --- what the page received (diagnostics: byte count and FNV-1a digest of all written output) ---------

const received = { bytes: 0, digest: 0x811c9dc5 };
function countReceived(bytes) {
  let h = received.digest;
  const length = bytes.length;
  for (let i = 0; i < length; i++) h = Math.imul(h ^ bytes[i], 0x01000193);
  received.digest = h >>> 0;
  received.bytes += bytes.length;
}
// The same count over text, as the UTF-8 bytes it came from, without encoding it first. ASCII, nearly
// all output, is hashed in the loop itself: this runs on every write, on the thread that parses.
function countReceivedText(text) {
  let h = received.digest;
  let count = 0;
  const length = text.length;
  for (let i = 0; i < length; i++) {
    let c = text.charCodeAt(i);
    if (c < 0x80) {
      h = Math.imul(h ^ c, 0x01000193);
      count += 1;
      continue;
    }
    if (c >= 0xd800 && c < 0xdc00 && i + 1 < length) {
      const low = text.charCodeAt(i + 1);
      if (low >= 0xdc00 && low < 0xe000) {
        c = 0x10000 + ((c - 0xd800) << 10) + (low - 0xdc00);
        i++;
      }
    }
    if (c < 0x800) {
      h = Math.imul(h ^ (0xc0 | (c >> 6)), 0x01000193);
      h = Math.imul(h ^ (0x80 | (c & 0x3f)), 0x01000193);
      count += 2;
    } else if (c < 0x10000) {
      h = Math.imul(h ^ (0xe0 | (c >> 12)), 0x01000193);
      h = Math.imul(h ^ (0x80 | ((c >> 6) & 0x3f)), 0x01000193);
      h = Math.imul(h ^ (0x80 | (c & 0x3f)), 0x01000193);
      count += 3;
    } else {
      h = Math.imul(h ^ (0xf0 | (c >> 18)), 0x01000193);
      h = Math.imul(h ^ (0x80 | ((c >> 12) & 0x3f)), 0x01000193);
      h = Math.imul(h ^ (0x80 | ((c >> 6) & 0x3f)), 0x01000193);
      h = Math.imul(h ^ (0x80 | (c & 0x3f)), 0x01000193);
      count += 4;
    }
  }
  received.digest = h >>> 0;
  received.bytes += count;
}

// Output reaches xterm as text where the application could hand it over as text (no decoding here),
// and as bytes otherwise; xterm keeps a split UTF-8 sequence of byte parts until its end arrives.
//
// A write is taken once at most READ_AHEAD units wait in xterm unparsed, itself included: the
// application's queue is small, and while its main thread is busy (drawing the window) the terminal
// goes on parsing what it holds instead of waiting for the next call.
const READ_AHEAD = 1048576;
let unparsed = 0;
const waitingWrites = [];  // resolvers, oldest first
const waitingForParse = [];
function writeToTerminal(data) {
  if (imagesReady) return imagesReady.then(() => writeToTerminal(data));
  stage('write');
  noteWrite(data.length);
  const size = data.length;
  unparsed += size;
  const taken = new Promise((resolve) => {
    if (unparsed <= READ_AHEAD && waitingWrites.length === 0) resolve(true);
    else waitingWrites.push(resolve);
  });
  term.write(data, () => {
    stage('parsed');
    // Counted once parsed, so the answer that the write was taken is not held up by it.
    if (typeof data === 'string') countReceivedText(data);
    else countReceived(data);
    unparsed -= size;
    while (waitingWrites.length > 0 && unparsed <= READ_AHEAD) waitingWrites.shift()(true);
    if (unparsed === 0) waitingForParse.splice(0).forEach((resolve) => resolve(true));
  });
  return taken;
}

// Resolves once xterm has parsed all output written so far.
function whenParsed() {
  if (imagesReady) return imagesReady.then(whenParsed);
  if (unparsed === 0) return Promise.resolve(true);
  return new Promise((resolve) => waitingForParse.push(resolve));
}

// --- the interface ------------------------------------------------------------------------------------

window.peerTerminal = {
  setStageTrace(on) {
    stageTrace = !!on;
    if (stageTrace) {
      document.addEventListener('keydown', () => stage('keydown'), true);
      term.onRender(() => stage('render'));
    }
  },

  setHost(isHost, _compact) {
    state.isHost = !!isHost;
    updateLinks();
    reportResize(true);
  },

  setAppearance(fontSize, foreground, background, options) {
    options = options || {};
    state.nativeBackground = !!options.nativeBackground;
    const ansi = Array.isArray(options.ansi) ? options.ansi : [];
    const names = ['black', 'red', 'green', 'yellow', 'blue', 'magenta', 'cyan', 'white',
      'brightBlack', 'brightRed', 'brightGreen', 'brightYellow', 'brightBlue', 'brightMagenta', 'brightCyan', 'brightWhite'];
    const theme = { foreground, background: state.nativeBackground ? 'rgba(0,0,0,0)' : background, cursor: foreground, cursorAccent: background };
    names.forEach((name, i) => { if (typeof ansi[i] === 'string') theme[name] = ansi[i]; });
    term.options.theme = theme;
    term.options.fontSize = fontSize;
    if (options.fontFamily) term.options.fontFamily = options.fontFamily;
    if (Number.isInteger(options.scrollback)) term.options.scrollback = options.scrollback;
    if (options.cursorStyle) term.options.cursorStyle = options.cursorStyle;
    term.options.cursorBlink = !!options.cursorBlink;
    term.options.macOptionIsMeta = !!options.optionAsMeta;
    term.options.visualBell = !!options.visualBell;
    document.body.style.background = state.nativeBackground ? 'transparent' : background;
    layout();
  },

  setWebLinksEnabled(enabled) {
    state.webLinksEnabled = !!enabled;
    updateLinks();
  },

  setSharedPathRoots(roots, home) {
    state.sharedRoots = Array.isArray(roots) ? roots.filter((r) => typeof r === 'string' && r.startsWith('/')) : [];
    state.sharedHome = typeof home === 'string' ? home : '';
    updateLinks();
  },

  setInlineImages(enabled) {
    state.inlineImages = !!enabled;
    updateImages();
  },

  setViewportActive(active) {
    state.viewportActive = !!active;
    if (state.viewportActive) layout();
  },

  setActive(inputEnabled, repliesEnabled) {
    state.inputEnabled = !!inputEnabled;
    state.repliesEnabled = !!repliesEnabled;
    term.options.disableStdin = false;
    if (state.inputEnabled) reportResize(true);
  },

  hideKeyboard() {
    if (term.textarea) term.textarea.blur();
  },

  showKeyboard() {
    term.focus();
  },

  // Resolves once the output is taken (see writeToTerminal); it never waits for a frame to be drawn, so a
  // hidden page keeps taking output. `parts` alternate: text (even places), then base64 of bytes that are
  // not text.
  async writeParts(parts) {
    if (!Array.isArray(parts)) return false;
    let last = Promise.resolve(true);
    for (let i = 0; i < parts.length; i++) {
      const part = parts[i];
      if (typeof part !== 'string' || part.length === 0) continue;
      last = writeToTerminal(i % 2 === 0 ? part : base64ToBytes(part));
    }
    return last;
  },

  // Bytes made in the page itself (the measure of what the terminal takes without the application).
  writeBytes(bytes) {
    return writeToTerminal(bytes);
  },

  whenParsed() {
    return whenParsed();
  },

  setGrid(cols, rows, sharedViewport) {
    state.sharedViewport = !!sharedViewport;
    if (Number.isInteger(cols) && Number.isInteger(rows) && cols >= 1 && rows >= 1) {
      state.fixedGrid = { cols: Math.min(500, cols), rows: Math.min(300, rows) };
      container.classList.add('fixed-grid');
    } else {
      state.fixedGrid = null;
      container.classList.remove('fixed-grid');
      if (state.isHost) post({ type: 'hostGridReleased' });
    }
    layout();
  },

  serialize() {
    return serializeWithinLimit();
  },

  findText(query, previous, incremental) {
    if (!query) {
      search.clearDecorations();
      term.clearSelection();
      return false;
    }
    const options = { incremental: !!incremental, caseSensitive: false };
    return previous ? search.findPrevious(query, options) : search.findNext(query, options);
  },

  imagePasteBracketed() {
    return !!term.modes.bracketedPasteMode;
  },

  paste(text) {
    if (typeof text !== 'string' || !text) return;
    duringUserEvent(() => term.paste(text));
  },

  selectedText() {
    return term.getSelection();
  },

  selectAll() {
    term.selectAll();
  },

  clearDisplay() {
    term.clear();
  },

  scrollToTop() {
    term.scrollToTop();
  },

  scrollToBottom() {
    term.scrollToBottom();
  },

  receivedStats() {
    return { bytes: received.bytes, digest: received.digest >>> 0 };
  },

  insertScreenText(text) {
    if (typeof text !== 'string' || !text) return;
    duringUserEvent(() => term.input(text, true));
  },
};

requestAnimationFrame(() => {
  layout();
  state.ready = true;
  post({ type: 'ready' });
  reportResize(true);
});
// A page that is never drawn (hidden at load) still gets ready.
setTimeout(() => {
  if (state.ready) return;
  layout();
  state.ready = true;
  post({ type: 'ready' });
  reportResize(true);
}, 250);
