// The play-list title scan: sequence name, karaoke title or first text.
#include <gtest/gtest.h>

#include "readers/song_info.h"
#include "readers/song_loader.h"
#include "support/song_dump.h"

namespace {

std::string title_of(const Bytes& file, SongInfo* info_out = nullptr) {
  SongInfo info;
  info.filename = "song.mid";
  scan_song_title(file, &info);
  const char* title = known_song_title(&info);
  std::string out = title ? title : "<none>";
  if (info_out) *info_out = info;
  return out;
}

const Bytes NOTE = {0x90, 60, 100};

}  // namespace

TEST(SongTitle, TitleSources) {
  struct Case {
    const char* what;
    Bytes file;
    const char* title;
  };
  // Expected as "Test Song": the outer blanks go and the tab becomes a space. The name also wins
  // over the text beside it.
  Track named = {{0, meta_text(3, " Test\tSong ")}, {0, meta_text(1, "text")}, {0, end_of_track()}};
  Track texted = {{0, meta_text(1, "  the text")}, {0, meta_text(3, "late name")}, {0, end_of_track()}};
  // A name of blanks alone counts as no name.
  Track blank = {{0, meta_text(3, "   ")}, {0, end_of_track()}};
  Track notes_first = {{0, NOTE}, {0, meta_text(3, "after notes")}, {0, end_of_track()}};
  Track empty = {{0, end_of_track()}};
  Track kmidi = {{0, meta_text(1, "@KMIDI KARAOKE FILE")}, {0, end_of_track()}};
  // The @T lines join with a space into "Song Artist". "@Tnever" comes after the first lyric,
  // "\Hel", and must not be added.
  Track lyrics = {{0, meta_text(1, "@LENGL")}, {0, meta_text(1, "@TSong")},
                  {0, meta_text(1, "@TArtist")}, {0, meta_text(1, "\\Hel")},
                  {0, meta_text(1, "@Tnever")}, {0, end_of_track()}};
  // The 28 characters of the mark go in without their terminator. The title sits in bytes 32 to
  // 95, padded with blanks that the scan has to drop.
  Bytes rcp(1414, 0);
  const char ident[] = "RCM-PC98V2.0(C)COME ON MUSIC";
  std::copy(ident, ident + 28, rcp.begin());
  const char name[] = "Recomposer Tune";
  std::fill(rcp.begin() + 32, rcp.begin() + 96, ' ');
  std::copy(name, name + 15, rcp.begin() + 32);
  Bytes alien_first = smf_file(0, 480, {});
  // The foreign chunk's two data bytes, FF 03, are how a track name event begins, so its content
  // must be skipped by length and not parsed.
  const Bytes alien = {'X', 'F', 'I', 'H', 0, 0, 0, 2, 0xFF, 0x03};
  alien_first.insert(alien_first.end(), alien.begin(), alien.end());
  const Bytes named_track = track_chunk(named);
  alien_first.insert(alien_first.end(), named_track.begin(), named_track.end());
  // The 128 zero bytes put the song's own header at offset 128.
  Bytes macbinary(128, 0);
  Bytes named_file = smf_file(0, 480, {named});
  macbinary.insert(macbinary.end(), named_file.begin(), named_file.end());
  const Case cases[] = {
      {"track name", named_file, "Test Song"},
      {"first text, then a name", smf_file(0, 480, {texted}), "late name"},
      {"blank name, no text", smf_file(0, 480, {blank}), "<none>"},
      {"notes before the name", smf_file(0, 480, {notes_first}), "after notes"},
      {"karaoke", smf_file(1, 480, {empty, kmidi, lyrics}), "Song Artist"},
      {"format 2", smf_file(2, 480, {named}), "<none>"},
      {"format 3", smf_file(3, 480, {named}), "<none>"},
      {"recomposer", rcp, "Recomposer Tune"},
      {"macbinary", macbinary, "Test Song"},
      {"chunk of another kind first", alien_first, "Test Song"},
      {"not a song", Bytes{'a', 'b', 'c', 'd', 'e'}, "<none>"},
  };
  for (const Case& c : cases) EXPECT_EQ(title_of(c.file), c.title) << c.what;
}

TEST(SongTitle, ScanRecordsHeaderAndMaker) {
  Track t = {{0, sysex({0x43, 0x10, 0x4C, 0x00, 0x00, 0x7E, 0x00, 0xF7})}, {0, meta_text(3, "X")},
             {0, end_of_track()}};
  SongInfo info;
  EXPECT_EQ(title_of(smf_file(1, 96, {t, t}), &info), "X");
  EXPECT_EQ(info.format, 1);
  EXPECT_EQ(info.track_count, 2);
  // 8 bytes of chunk head plus 6 bytes of header data.
  EXPECT_EQ(info.header_end, 14);
  EXPECT_EQ(info.manufacturer_id, 0x43);
  // The "?" would show a text never set; here it must be set but empty.
  EXPECT_EQ(info.first_text.value_or("?"), "");
}
