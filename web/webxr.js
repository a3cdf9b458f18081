// The WebXR view (an ES module that renders the desktop as a floating monitor with
// three.js from ./vendor/three.module.js). Not part of this build yet: it exports nothing.
export {};
