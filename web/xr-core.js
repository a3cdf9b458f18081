// Hardware-independent geometry and gesture rules of the WebXR view (an ES module). Not
// part of this build yet: it exports nothing.
export {};
