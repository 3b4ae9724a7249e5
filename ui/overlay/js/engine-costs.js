'use strict';

// What the application's own speech engine costs the computer, as measured
// (bench/README.md), in one place for both pages that offer it: the setup
// panel's step 4 and the subtitles overlay's list of engines say the same.
const EngineCosts = Object.freeze({
  parakeet: Object.freeze({
    size: 'a download of about 5 GB that takes about 8.5 GB on disk',
    use: 'It runs on the processor: while you record, live captions keep two of its cores busy (all of a two-core one) and show each word about 2 seconds after it is said on a processor as fast as the one it was measured on (four or two cores of an 8-core server processor), later on a slower one and while other programs keep it busy (once installed, its test in the setup window says what this computer gives); speaker labels, on by default, keep about half of one more core busy (about 2.3 cores in all on a four-core processor) and come 3 to 4 seconds after the speech, later while other programs keep the processor busy, and their model stays loaded while Parakeet runs (about 3 GB of memory in all while you record, 2.8 GB between recordings). A recorded hour takes 6 to 9 minutes to transcribe without speaker labels on an otherwise idle computer; with speaker labels a minute of audio takes about 10 seconds on four free cores and about 21 seconds on two, and about 3.8 GB of memory while it runs.',
  }),
});

window.EngineCosts = EngineCosts;
