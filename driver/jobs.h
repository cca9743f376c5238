// Several songs of a play list at once: with --jobs N and per-song output
// files, up to N processes each play a song of the list (songs that would
// write the same file play in one process, in list order).  Every file is
// the one a serial run writes; the messages of each song are shown whole,
// in list order; the exit status is the serial run's.
#pragma once

// Whether the list can be played by several processes: more than one song,
// per-song files of a file output mode, the plain interface, no WRD trace,
// standard input not among the songs, and no rotating delay (whose phase
// goes on from one song to the next).
bool jobs_apply(int jobs, int count, char* const* names);

// Plays the list with up to `jobs` processes at a time, each running
// play(count, names) on its share of the list and exiting with its result.
// Returns the exit status of the whole.
int play_in_jobs(int jobs, int count, char** names, int (*play)(int count, char** names));
