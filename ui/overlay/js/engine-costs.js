'use strict';

// What the application's own speech engine costs the computer, as measured
// (bench/README.md), in one place for both pages that offer it: the setup
// panel's step 4 and the subtitles overlay's list of engines say the same.
const EngineCosts = Object.freeze({
  parakeet: Object.freeze({
    size: 'a download of about 5 GB that takes about 8.5 GB on disk',
    use: 'It runs on the processor: while you record, live captions keep two of its cores busy (all of a two-core one) and show each word about 2 seconds after it is said on a processor as fast as the one it was measured on (four or two cores of an 8-core server processor), later on a slower one and while other programs keep it busy (once installed, its test in the setup window says what this computer gives); speaker labels, on by default, keep most of one more core busy and come after the words, far behind them while other programs keep the processor busy, and their model stays loaded while Parakeet runs (about 3 GB of memory in all while you record, 2.8 GB between recordings). A recorded hour takes 6 to 9 minutes to transcribe without speaker labels on an otherwise idle computer; with speaker labels it takes longer (measured at about 0.6 seconds a second of audio on a busy four-core computer) and about 3.8 GB of memory while it runs.',
  }),
});

window.EngineCosts = EngineCosts;
