// The WebXR view's floating monitor, built on ./vendor/three.module.js (an ES module).
// Not part of this build yet: it exports nothing.
export {};
