// The clipboard controller (`QvrClipboard`) belongs here. Until it exists the page runs
// without it: app.js creates a controller only when this script has defined one, and the
// clipboard buttons stay disabled.
