// Loads the WebXR view. The view is not part of this build yet, so its two entry buttons
// stay disabled and nothing is imported.
(function () {
  'use strict';
  for (const id of ['xrButton', 'xrPreviewButton']) {
    const button = document.getElementById(id);
    if (button) button.disabled = true;
  }
})();
