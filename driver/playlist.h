// The play list: play-list files replaced by their entries, shuffling and
// sorting.
#pragma once

// Whether a name is a play-list file: it begins with '@', or its extension
// (from the last '.') occurs in ".m3u.pls.asx.M3U.PLS.ASX".
bool is_play_list_name(const char* name);

// Replaces play-list files by their entries (recursively).  Returns a new
// array (release with string_array_free) and its length in *count, or null
// with *count 0 when nothing remains.  Entries read from play-list files are
// recorded in settings.derived_names.  A play list that is already being
// read, or nesting 16 deep, is a loop: "Probable loop in playlist files"
// once, and that branch contributes nothing.
char** expand_play_list(char** names, int* count);

void shuffle_names(char** names, int count);
void sort_names(char** names, int count);
