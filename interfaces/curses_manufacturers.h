// Names of MIDI manufacturer IDs, for the file list.
#pragma once

// The name of the ID, or null for 0 and for IDs not in the table.
const char* manufacturer_name(int id);
