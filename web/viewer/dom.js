// The page's own document and frame: element look-up, dialogs, and the outer page
// when the viewer runs in a frame of a page of its own origin.
export const $ = (id) => document.getElementById(id);

// Writes that leave an unchanged element alone: the controls are brought in step on every
// picture, and rewriting equal texts and attributes makes the browser restyle the toolbar.
export function setText(el, text) {
  if (el.textContent !== text) el.textContent = text;
}

export function setAttr(el, name, value) {
  if (value === null) {
    if (el.hasAttribute(name)) el.removeAttribute(name);
  } else if (el.getAttribute(name) !== value) {
    el.setAttribute(name, value);
  }
}

export function setDisabled(el, disabled) {
  if (el.disabled !== disabled) el.disabled = disabled;
}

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
