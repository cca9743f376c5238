// The play list: play-list files replaced by their entries, shuffling and
// sorting.
#pragma once

#include <string>
#include <vector>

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

// The archive step after expand_play_list: archive and directory names are
// replaced by their members ("archive#member"), which are recorded in
// settings.derived_names.  Returns a new array (release with
// string_array_free), or null with *count 0 when nothing remains.  Reports
// go out whatever the last file opening asked for.
char** expand_archive_names(char** names, int* count);

// A name typed at a prompt, expanded as a play-list argument (play lists,
// then archives and directories, a directory also without its trailing
// separator).  Names from data that would run a command are left out.
std::vector<std::string> expand_typed_play_name(const char* name);

// The archive layer's report callback: the text as a warning when the last
// open_stream_file asked for reports.
void archive_warning(const char* text);

void shuffle_names(char** names, int count);
void sort_names(char** names, int count);
