// Recognising module files, the answers for files no reader takes, and the
// song loader's view of modules through its hooks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mod_fixture.h"
#include "readers/modules/module_error.h"
#include "readers/modules/module_hooks.h"
#include "readers/song_hooks.h"
#include "readers/song_info.h"
#include "readers/song_loader.h"
#include "support/capture_interface.h"

namespace {

// The bytes are a std::string, so a literal given without a length is measured up to its first
// zero byte. A signature with a zero byte inside would need the explicit length form that the APUN
// case uses.
struct Patch {
  size_t offset;
  std::string bytes;
};

// Starts from zeros and copies the patches in list order, so a later one wins where two overlap.
// Nothing checks bounds: offset plus length must stay within size. The default of 1200 leaves room
// for the four signature bytes at 1080.
Bytes zero_file(std::initializer_list<Patch> patches, size_t size = 1200) {
  Bytes file(size, 0);
  for (const Patch& p : patches) std::memcpy(file.data() + p.offset, p.bytes.data(), p.bytes.size());
  return file;
}

// A 669 header that passes the plausibility checks: orders 0, tempos 4.
Bytes plausible_669(const char* magic) {
  Bytes file = zero_file({{0, magic}});
  // Bytes 241 to 368 are the 128 tempos. The orders need no writing, because the file is already
  // zero there.
  for (size_t i = 241; i < 241 + 128; ++i) file[i] = 4;
  return file;
}

// Gives the matching loader's type name, or the text "none" when there is no loader, so every case
// can be compared as a string. It also checks that recognition hands the reader back at position
// 0.
const char* recognised(const Bytes& file) {
  ByteReader in(file.data(), file.size());
  const ModuleLoader* loader = module_recognise(in);
  EXPECT_EQ(in.position(), 0u);
  return loader ? loader->type_name : "none";
}

// Installs the module hooks for one test and puts the defaults back after.
class ModuleHooks : public ::testing::Test {
 protected:
  // The hooks are global state. TearDown also runs after a failed ASSERT, so a failing test does
  // not leave its hooks behind for the next one.
  void SetUp() override { install_module_hooks(); }
  void TearDown() override { reset_song_hooks(); }
};

}  // namespace

TEST(ModuleRecognition, SignaturesInRegistryOrder) {
  Bytes bad_669 = plausible_669("if");
  bad_669[241 + 7] = 33;  // a tempo above 32
  struct Case {
    const char* what;
    Bytes file;
    const char* type_name;
  };
  const Case cases[] = {
      {"XM", zero_file({{0, "Extended Module: "}, {37, "\x1A"}}), "XM"},
      {"XM text without the end byte", zero_file({{0, "Extended Module: "}}), "none"},
      {"S3M", zero_file({{44, "SCRM"}}), "S3M"},
      {"S3M before MOD", zero_file({{44, "SCRM"}, {1080, "M.K."}}), "S3M"},
      {"MOD", zero_file({{1080, "M.K."}}), "Standard module"},
      {"MOD before IT", zero_file({{0, "IMPM"}, {1080, "8CHN"}}), "Standard module"},
      {"IT", zero_file({{0, "IMPM"}}), "IT"},
      {"669", plausible_669("if"), "669"},
      {"Unis 669", plausible_669("JN"), "669"},
      {"669 with a bad tempo", bad_669, "none"},
      {"AMF", zero_file({{0, "AMF\x0C"}}), "AMF"},
      {"DSMI 0.8", zero_file({{0, "AMF\x08"}}), "AMF"},
      {"AMF of an unknown version", zero_file({{0, "AMF\x07"}}), "none"},
      {"ASYLUM", zero_file({{0, "ASYLUM Music Format V1.0"}}), "AMF"},
      {"DSM", zero_file({{0, "RIFF"}, {8, "DSMF"}}), "DSM"},
      {"FAR", zero_file({{0, "FAR\xFE"}, {44, "\r\n\x1A"}}), "FAR"},
      {"GDM", zero_file({{0, "GDM\xFE"}, {71, "GMFS"}}), "GDM"},
      {"IMF", zero_file({{60, "IM10"}}), "IMF"},
      {"MED", zero_file({{0, "MMD1"}}), "MED"},
      {"MTM", zero_file({{0, "MTM"}}), "MTM"},
      {"OKT", zero_file({{0, "OKTASONG"}}), "OKT"},
      {"STM", zero_file({{20, "!Scream!"}, {29, "\x02"}}), "STM"},
      {"STX: not type 2", zero_file({{20, "BMOD2STM"}, {29, "\x01"}}), "STX"},
      {"STX: SCRM at 60", zero_file({{20, "WUZAMOD!"}, {29, "\x02"}, {60, "SCRM"}}), "STX"},
      {"STX by SCRM at 60 alone", zero_file({{60, "SCRM"}}), "STX"},
      {"ULT", zero_file({{0, "MAS_UTrack_V004"}}), "ULT"},
      {"ULT of an unknown version", zero_file({{0, "MAS_UTrack_V005"}}), "none"},
      {"UNI", zero_file({{0, "UN05"}}), "UNI"},
      {"APUN", zero_file({{0, std::string("APUN\x01\x03", 6)}}), "UNI"},
      {"nothing", zero_file({}), "none"},
      {"empty file", Bytes(), "none"},
      {"one byte", Bytes(1, 'M'), "none"},
  };
  for (const Case& c : cases) EXPECT_STREQ(recognised(c.file), c.type_name) << c.what;
}

TEST(ModuleRecognition, TheNameDecidesOnlyBetweenReadersThatAccept) {
  // Both the MOD and the 669 readers accept this file; the MOD reader comes
  // first unless the name is the 669 reader's.
  Bytes both = plausible_669("if");
  std::memcpy(both.data() + 1080, "M.K.", 4);
  struct Case {
    const char* name;
    const char* type_name;
  };
  const Case cases[] = {{"", "Standard module"},  {"x.bin", "Standard module"},
                        {"x.mod", "Standard module"}, {"x.669", "669"},
                        {"669.x", "669"},          {"dir.669/x", "Standard module"}};
  for (const Case& c : cases) {
    ByteReader in(both.data(), both.size());
    const ModuleLoader* loader = module_recognise(in, c.name);
    ASSERT_TRUE(loader) << c.name;
    EXPECT_STREQ(loader->type_name, c.type_name) << c.name;
  }
  // A Scream Tracker 2 song is the STM reader's, even under an STX name.
  const Bytes stm = zero_file({{20, "!Scream!"}, {29, "\x02"}});
  ByteReader song(stm.data(), stm.size());
  EXPECT_STREQ(module_recognise(song, "x.stx")->type_name, "STM");
  // A name never makes a reader take a file its test refuses.
  const Bytes mod_only = zero_file({{1080, "M.K."}});
  ByteReader in(mod_only.data(), mod_only.size());
  EXPECT_STREQ(module_recognise(in, "x.669")->type_name, "Standard module");
}

TEST(ModuleRecognition, UnknownAndUnsupportedFilesLoadNothing) {
  const Bytes unknown = zero_file({{0, "MThd"}});
  ByteReader in(unknown.data(), unknown.size());
  in.seek(7);
  ModuleLoadReport report;
  EXPECT_FALSE(module_load(in, 32, false, &report));
  EXPECT_EQ(report.error, MODULE_ERR_FORMAT);
  EXPECT_EQ(report.loader, nullptr);
  EXPECT_EQ(in.position(), 0u);
  in.seek(3);
  EXPECT_FALSE(module_read_title(in));
  EXPECT_EQ(in.position(), 0u);

  // Recognised, but its reader fails: the report names the reader.
  const Bytes uni = zero_file({{0, "UN05"}});
  EXPECT_FALSE(load_bytes(uni));
  ASSERT_TRUE(last_load_report().loader);
  EXPECT_STREQ(last_load_report().loader->type_name, "UNI");
}

TEST(ModuleRecognition, ErrorTexts) {
  EXPECT_STREQ(module_error_text(MODULE_ERR_PATTERNS), "pattern data could not be read or converted");
  EXPECT_STREQ(module_error_text(MODULE_ERR_FORMAT), "format not recognised, or a count of zero");
  EXPECT_STREQ(module_error_text(3), "unknown error");
}

TEST_F(ModuleHooks, KindsByExtension) {
  struct Case {
    const char* name;
    int kind;
  };
  // Without bytes, by the name alone: its extension or Amiga-style prefix.
  const Case cases[] = {{"song.mod", 701}, {"SONG.MOD", 701}, {"dir.x/a.Xm", 705},
                        {"a.s3m", 705},    {"a.IT", 705},     {"a.669", 705},
                        {"a.uni", 705},    {"a.OKT", 705},    {"a.mid", 0},      {"mod", 0},
                        {"a.mod.gz", 0},   {"", 0},          {"mod.Song", 701}, {"OKT.Yes", 705},
                        {"a.zip#mod.x", 701}, {"mod/x.bin", 0}};
  for (const Case& c : cases) EXPECT_EQ(song_hooks.module_kind({}, c.name), c.kind) << c.name;
}

TEST_F(ModuleHooks, SongLoaderAnswers) {
  CaptureInterface capture;
  CaptureScope scope(capture);
  const Bytes mod = make_mod(R"({"title": "Hook song", "samples": [{"length": 10}]})");

  // A module that loads plays; its kind and title go into the song's record.
  EXPECT_TRUE(load_song_bytes(mod, 32000, "hook.mod")) << capture.all_text();
  ASSERT_TRUE(current_song_info());
  EXPECT_EQ(current_song_info()->file_type, 701);
  EXPECT_EQ(current_song_info()->sequence_name, "Hook song");

  // The bytes decide, not the name: the same module plays under a neutral
  // name and an Amiga-style one.
  for (const char* name : {"hook.bin", "mod.hook", "hook"}) {
    capture.clear();
    EXPECT_TRUE(load_song_bytes(mod, 32000, name)) << name << "\n" << capture.all_text();
    EXPECT_EQ(current_song_info()->file_type, 701) << name;
    EXPECT_EQ(capture.count_containing("Not a MIDI file"), 0) << name;
  }

  // A module reader's own error is the only message about the file.
  capture.clear();
  const Bytes uni = zero_file({{0, "UN05"}});
  EXPECT_FALSE(load_song_bytes(uni, 32000, "hook.bin"));
  EXPECT_TRUE(capture.has_message_containing("cannot read the APUN (APlayer) and UNI module"))
      << capture.all_text();
  EXPECT_EQ(capture.count_containing("hook.bin"), 1) << capture.all_text();

  capture.clear();
  Bytes bad = mod;
  bad[950] = 0;  // a song length of 0
  EXPECT_FALSE(load_song_bytes(bad, 32000, "bad.mod"));
  EXPECT_TRUE(capture.has_message_containing("cannot read the MOD (31 instruments) module"))
      << capture.all_text();
  EXPECT_EQ(capture.count_containing("bad.mod"), 1) << capture.all_text();

  // A MIDI file with a module's name is still read as a MIDI file.
  capture.clear();
  EXPECT_TRUE(load_song_bytes(example_song(), 32000, "really-midi.mod")) << capture.all_text();

  SongInfo info;
  info.filename = "titled.mod";
  scan_song_title(mod, &info);
  EXPECT_EQ(info.sequence_name, "Hook song");
  EXPECT_EQ(info.format, 0);
}
