// Which media source kind the browser has and whether it takes HEVC.
const HEVC_PROBE_CODECS = ['hvc1.1.6.L60.B0', 'hvc1.1.6.L93.B0', 'hvc1.1.6.L120.B0', 'hvc1'];

export function videoMime(codec) {
  return 'video/mp4; codecs="' + codec + '"';
}

// The first media source kind that exists and takes the type; a refusal by exception counts.
export function mediaSourceChoice(mime) {
  const kinds = [['mse', window.MediaSource || window.WebKitMediaSource], ['managed', window.ManagedMediaSource]];
  for (const [kind, ctor] of kinds) {
    if (typeof ctor !== 'function') continue;
    if (!mime || typeof ctor.isTypeSupported !== 'function') return { kind: kind, ctor: ctor };
    try {
      if (ctor.isTypeSupported(mime)) return { kind: kind, ctor: ctor };
    } catch (_) { /* refused */ }
  }
  return null;
}

export function supportsHevc() {
  return HEVC_PROBE_CODECS.some((codec) => mediaSourceChoice(videoMime(codec)) !== null);
}
