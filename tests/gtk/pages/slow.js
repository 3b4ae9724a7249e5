'use strict';

// Holds the page's load for four seconds of its own work, so a shell that
// waits for the load before it maps the window shows whether it gives up in
// time.
const until = Date.now() + 4000;
while (Date.now() < until) {
  // busy on purpose
}
