// The page's own document and frame: element look-up, dialogs, and the outer page
// when the viewer runs in a frame of a page of its own origin.
export const $ = (id) => document.getElementById(id);

// The parent window when it shares our origin, else null; never throws.
export function sameOriginParent() {
  try {
    if (window.parent === window) return null;
    return window.parent.location.origin === window.location.origin ? window.parent : null;
  } catch (_) {
    return null;
  }
}

export function ownFrameElement() {
  try {
    return window.frameElement || null;
  } catch (_) {
    return null;
  }
}

export function closeDialog(id) {
  const d = $(id);
  if (d.open) d.close();
}
