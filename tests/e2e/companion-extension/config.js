// Filled in by the test in its private copy of this directory: the pairing code the app
// shows and where to report what the worker saw. Empty here, so the worker stays idle.
self.companionConfig = { installToken: "", reportUrl: "" };
