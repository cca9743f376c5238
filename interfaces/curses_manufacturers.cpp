/*
 * Looks up the display name of a MIDI manufacturer ID in a constant table, by a linear scan with
 * no state kept between calls.
 */
#include "interfaces/curses_manufacturers.h"

namespace {

// One table row. `name` points to a string literal, so it stays valid for the whole run and must
// not be freed.
struct Manufacturer {
  int id;
  const char* name;
};

// The published MIDI manufacturer IDs; the three system families carry the
// names of their modes.
constexpr Manufacturer MANUFACTURERS[] = {
    {0x01, "Sequential Circuits"},
    {0x02, "IDP"},
    {0x03, "Voyetra/Octave Plateau"},
    {0x04, "Moog Music"},
    {0x05, "Passport Designs"},
    {0x06, "Lexicon"},
    {0x07, "Kurzweil"},
    {0x08, "Fender"},
    {0x09, "Gulbransen"},
    {0x0A, "AKG Acoustics"},
    {0x0B, "Voyce Music"},
    {0x0C, "Waveframe"},
    {0x0D, "ADA"},
    {0x0E, "Garfield Electronics"},
    {0x0F, "Ensoniq"},
    {0x10, "Oberheim"},
    {0x11, "Apple Computer"},
    {0x12, "Grey Matter"},
    {0x13, "Digidesign"},
    {0x14, "Palm Tree Instruments"},
    {0x15, "J L Cooper"},
    {0x16, "Lowrey"},
    {0x17, "Adams-Smith"},
    {0x18, "E-mu Systems"},
    {0x19, "Harmony Systems"},
    {0x1A, "ART"},
    {0x1B, "Baldwin"},
    {0x1C, "Eventide"},
    {0x1D, "Inventronics"},
    {0x1E, "Key Concepts"},
    {0x1F, "Clarity"},
    {0x20, "Passac"},
    {0x21, "SIEL"},
    {0x22, "Synthaxe"},
    {0x23, "Stepp"},
    {0x24, "Hohner"},
    {0x25, "Twister"},
    {0x26, "Solton"},
    {0x27, "Jellinghaus"},
    {0x28, "Southworth"},
    {0x29, "PPG"},
    {0x2A, "JEN"},
    {0x2B, "Solid State Logic"},
    {0x2C, "Audio Veritrieb"},
    {0x2D, "Hinton Instruments"},
    {0x2E, "Soundtracs"},
    {0x2F, "Elka"},
    {0x30, "Dynacord"},
    {0x33, "Clavia Digital Instruments"},
    {0x34, "Audio Architecture"},
    {0x39, "Soundcraft Electronics"},
    {0x3B, "Wersi"},
    {0x3C, "Avab Electronik"},
    {0x3D, "Digigram"},
    {0x3E, "Waldorf Electronics"},
    {0x40, "Kawai"},
    {0x41, "GS"},
    {0x42, "Korg"},
    {0x43, "XG"},
    {0x44, "Casio"},
    {0x45, "Moridaira"},
    {0x46, "Kamiya"},
    {0x47, "Akai"},
    {0x48, "Japan Victor"},
    {0x49, "Meisosha"},
    {0x4A, "Hoshino Gakki"},
    {0x4B, "Fujitsu Electric"},
    {0x4C, "Sony"},
    {0x4D, "Nishin Onpa"},
    {0x4E, "TEAC"},
    {0x50, "Matsushita Electric"},
    {0x51, "Fostex"},
    {0x52, "Zoom"},
    {0x53, "Midori Electronics"},
    {0x54, "Matsushita Communication Industrial"},
    {0x55, "Suzuki Musical Instrument Mfg."},
    {0x7D, "Non-Commercial"},
    {0x7E, "GM"},
    {0x7F, "Realtime"},
};

}  // namespace

// Returns the first row whose ID matches, so the table needs no order and may have gaps: 0x41
// finds "GS", while 0x31, which has no row, gives null. A second row with the same ID would never
// be found. Callers must test for null before using the result as text.
const char* manufacturer_name(int id) {
  // Zero and negative values are refused before the scan, so a row with such an ID could not be
  // reached.
  if (id <= 0) return nullptr;
  for (const Manufacturer& m : MANUFACTURERS) {
    if (m.id == id) return m.name;
  }
  return nullptr;
}
