'use strict';

// What the application's own speech engine costs the computer, as measured
// (bench/README.md), in one place for both pages that offer it: the setup
// panel's step 4 and the subtitles overlay's list of engines say the same.
const EngineCosts = Object.freeze({
  parakeet: Object.freeze({
    size: 'a download of about 5 GB that takes about 8.5 GB on disk',
    use: 'It runs on the processor: while you record, live captions keep two of its cores busy (all of a two-core one) and show each word about 2 seconds after it is said, later while other programs keep it busy; a recorded hour takes 6 to 9 minutes to transcribe on an otherwise idle computer.',
  }),
});

window.EngineCosts = EngineCosts;
