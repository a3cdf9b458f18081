// The page state that more than one module reads or changes, and the hooks through which a
// module calls a later one back. Everything else a module keeps to itself.

export const S = {
  // 'zh' or 'en': the address's choice at start, then the host's
  lang: 'zh',
  // kept in memory only, for gateways that drop cookies
  sessionToken: null,
  // the user wants the desk
  wanted: false,
  // any change invalidates every pending asynchronous step
  epoch: 0,
  userChoseFormat: false,
  // the address or the embedding page asked for diagnostic events
  diagnosticsOn: false,
  // Connection state read by the texts, the telemetry and LarkspireXR. The viewer
  // connection keeps it current once it exists.
  connected: false,
  mediaFormat: 'jpeg',
  lastStatus: null,
  inputGranted: false,
  controlling: false,
  hasFrame: false,
  connectionIdentity: null,
  immersive: false,
  inputEpoch: 0,
  // {title: pair, detail: pair or host message}
  lastBlank: null,
  mediaNotice: null,
  // the host's build from hello: undefined before any, null when unreported
  hostBuild: undefined,
  // The viewer WebSocket and its frame pull (every field is reset by disposeSocket).
  ws: null,
  framePending: false,
  frameTimer: null,
  watchdog: null,
  selectingStream: false,
  requestedFormat: null,
  availableFormats: ['jpeg'],
  hasSelectedStream: false,
  serverFault: false,
  // object address of the picture on show
  currentUrl: null,
  // drawn in the current window
  frames: 0,
  // received in the current window
  windowBytes: 0,
  frameWindow: performance.now(),
  renderedFps: 0,
  jpegSampleEpoch: null,
  // a newer viewer took the slot: no reconnecting by itself
  replaced: false,
  // Metrics (the two pure modules do the arithmetic).
  // a QvrMediaMetrics.ClockSync, new for every connection
  clock: null,
  latencySamples: [],
  transportStats: null,
  clipboard: null,
  // a user or safety stop: a late acknowledgement must not undo it
  resumeCancelled: false,
  // {generation, deadline, requested, waitGeneration, awaitDisable, disableRequested}
  controlResume: null,
  // {identity, deadline, verified, requested}
  reconnectControl: null,
  reconnectControlTimer: null,
  lastStopReason: null,
  // after pagehide: the hidden state of a page that goes away stops nothing
  unloading: false,
  pendingVideoHeader: null,
  // advanced by every teardown: callbacks of an older pipeline do nothing
  videoTicket: 0,
  mediaSource: null,
  sourceBuffer: null,
  videoUrl: null,
  appendQueue: [],
  videoMeta: null,
  currentGeneration: 0,
  managedStreaming: true,
  videoStartedAt: 0,
  lastRenderedAt: 0,
  lastMediaTime: null,
  lastVideoReady: 0,
  lastPrune: 0,
  mediaRetryDelay: null,
  videoWatchdog: null,
  sourceOpenTimer: null,
  // handle of the pending video-frame callback
  frameCallback: null,
  // seconds of media ahead of the play position at the last render
  lastBufferAhead: null,
  lastDecodeMs: null,
};

// Functions of later modules, filled in as each is evaluated (see "Object.assign(hooks").
export const hooks = {};
