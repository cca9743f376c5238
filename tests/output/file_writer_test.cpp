/*
 * Drives the WAV, AIFF, AU and raw play modes through naming, opening, song start and end, writing
 * and closing, then rereads the files to check sizes, headers and captured messages. The name must
 * be set before the open because it decides the path taken: a given name opens one file at once,
 * "-" uses descriptor 1, and null puts off opening until a song starts. The play modes are globals
 * that carry the encoding, name and descriptor, so tests that alter them hold a `ModeGuard`. Full
 * disks, pipes and size limits are provoked with device files, process limits and a shrunken
 * format limit.
 */
#include "output/file_writer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <thread>

#include "common/process_state.h"
#include "output_test_support.h"
#include "support/capture_interface.h"
#include "support/test_paths.h"

namespace {

// Answers true for devices and directories as well as files, and false for whatever reason `stat`
// fails.
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// The stem drops a trailing `.gz`, then the last extension. The song's own directory stays as it
// is; in the rest, dots, `#` and any path inside an archive turn into underscores. So
// `a.zip#dir/sub.d/b.Mid` yields `a_zip_dir_sub_d_b`, one flat name, while `songs.d/` keeps its
// dot. The flag follows the case of the song's extension and not that of `.gz`: `x.mid.GZ` counts
// as lower case.
TEST(SongOutputStem, NamesStayInTheSongsDirectory) {
  struct Case {
    const char* song;
    const char* stem;
    bool upper;
  } cases[] = {
      {"./x.mid", "./x", false},
      {"songs/a.zip#b.mid", "songs/a_zip_b", false},
      {"songs/Tune.MID", "songs/Tune", true},
      {"a.zip#b.mid", "a_zip_b", false},
      {"x.mid.gz", "x", false},
      {"x.mid.GZ", "x", false},
      {"noext", "noext", false},
      {"../music.d/song.mid", "../music.d/song", false},
      {"songs.d/noext", "songs.d/noext", false},
      {"a.zip#dir/sub.d/b.Mid", "a_zip_dir_sub_d_b", true},
      {"/abs/a.lzh#x/y", "/abs/a_lzh_x_y", false},
      {"dir\\win.mid", "dir\\win", false},
      {"t.tar.gz#m.mid", "t_tar_gz_m", false},
      {"v1.2.mid", "v1_2", false},
      {"a.zip#\x1b[2Jb\a.mid", "a_zip__[2Jb_", false},  // no control character in a file name
  };
  for (const auto& c : cases) {
    // Starts as the opposite of the expected answer, so a call that left the flag untouched would
    // fail.
    bool upper = !c.upper;
    EXPECT_EQ(song_output_stem(c.song, &upper), c.stem) << c.song;
    EXPECT_EQ(upper, c.upper) << c.song;
  }
}

// Two songs pass through one open mode. The second header must state 3000 bytes, not 3000 plus the
// 0x25000 of the first, so the byte count has to start again with each file.
TEST(FileWriter, PerSongFilesCountOnlyTheirOwnData) {
  ModeGuard guard;
  CaptureInterface capture;
  CaptureScope scope(capture);
  std::string dir = temp_dir();
  set_output_name(&wav_play_mode, nullptr);
  // With a null name the open succeeds without a file: the descriptor stays at -1 until a song
  // starts.
  ASSERT_EQ(wav_play_mode.open_output(), 0);
  EXPECT_TRUE(wav_play_mode.flags & MODE_AUTO_NAME);
  EXPECT_EQ(wav_play_mode.fd, -1);

  std::string first = dir + "/a.zip#b.mid", second = dir + "/Tune.MID";
  ASSERT_EQ(wav_play_mode.control_output(REQ_PLAY_START, const_cast<char*>(first.c_str())), 0);
  EXPECT_STREQ(wav_play_mode.output_name, (dir + "/a_zip_b.wav").c_str());
  EXPECT_TRUE(capture.has_message("Output " + dir + "/a_zip_b.wav"));
  ASSERT_EQ(write_pattern(wav_play_mode, 0x25000), 0x25000);
  EXPECT_EQ(wav_play_mode.control_output(REQ_PLAY_END, nullptr), 0);
  EXPECT_EQ(wav_play_mode.fd, -1);

  ASSERT_EQ(wav_play_mode.control_output(REQ_PLAY_START, const_cast<char*>(second.c_str())), 0);
  ASSERT_EQ(write_pattern(wav_play_mode, 3000), 3000);
  EXPECT_EQ(wav_play_mode.control_output(REQ_PLAY_END, nullptr), 0);
  // The song's end has already closed its file, yet closing the mode still succeeds.
  EXPECT_EQ(wav_play_mode.close_output(), 0);

  auto a = read_file(dir + "/a_zip_b.wav");
  EXPECT_EQ(le32(a, 40), 0x25000u);
  auto b = read_file(dir + "/Tune.WAV");
  ASSERT_EQ(b.size(), 3044u);
  // The outer size leaves out the first 8 bytes of the 44-byte header: 3000 + 36 = 3036.
  EXPECT_EQ(le32(b, 4), 3036u);
  EXPECT_EQ(le32(b, 40), 3000u);
}

// For raw output the suffix tells the encoding: `r8s` gives sb, `r1u` gives uw, and A-law falls
// back to raw. Its case follows the song's extension, so `Tune.Mid` becomes `Tune.RAW`.
TEST(FileWriter, PerSongExtensions) {
  struct Case {
    PlayMode* mode;
    const char* modifiers;
    const char* song;
    const char* file;
  } cases[] = {
      {&raw_play_mode, "r8s", "TUNE.MID", "TUNE.SB"},
      {&raw_play_mode, "r8u", "TUNE.MID", "TUNE.UB"},
      {&raw_play_mode, "rU", "tune.mid", "tune.ul"},
      {&raw_play_mode, "rA", "Tune.Mid", "Tune.RAW"},
      {&raw_play_mode, "r", "tune.mid", "tune.sw"},
      {&raw_play_mode, "r1u", "tune", "tune.uw"},
      {&aiff_play_mode, "a", "Tune.MID", "Tune.AIFF"},
      {&aiff_play_mode, "a", "tune.mid", "tune.aiff"},
      {&au_play_mode, "u", "TUNE.MID", "TUNE.AU"},
      {&au_play_mode, "u", "tune.rcp.gz", "tune.au"},
      {&wav_play_mode, "w", "x.mid.gz", "x.wav"},
  };
  for (const auto& c : cases) {
    ModeGuard guard;
    CaptureInterface capture;
    CaptureScope scope(capture);
    std::string dir = temp_dir();
    // Comes before the song starts, as the encoding chosen here determines the raw suffix.
    ASSERT_EQ(select_output_mode(c.modifiers), 0);
    set_output_name(c.mode, nullptr);
    ASSERT_EQ(c.mode->open_output(), 0);
    std::string song = dir + "/" + c.song;
    ASSERT_EQ(c.mode->control_output(REQ_PLAY_START, const_cast<char*>(song.c_str())), 0)
        << capture.all_text();
    EXPECT_TRUE(exists(dir + "/" + c.file)) << c.song << " -> " << c.mode->output_name;
    c.mode->control_output(REQ_PLAY_END, nullptr);
  }
}

// An AU header is 24 fixed bytes followed by the annotation. The big-endian field at offset 4 says
// where audio begins, so it grows with the length of the song's path.
TEST(FileWriter, AuAnnotationOfPerSongFileIsTheSong) {
  ModeGuard guard;
  std::string dir = temp_dir();
  set_output_name(&au_play_mode, nullptr);
  ASSERT_EQ(au_play_mode.open_output(), 0);
  std::string song = dir + "/tune.mid";
  ASSERT_EQ(au_play_mode.control_output(REQ_PLAY_START, const_cast<char*>(song.c_str())), 0);
  au_play_mode.control_output(REQ_PLAY_END, nullptr);
  auto h = read_file(dir + "/tune.au");
  EXPECT_EQ(be32(h, 4), 24 + song.size());
  EXPECT_EQ(text_at(h, 24, song.size()), song);
}

// A song called `take.wav` has the stem `take`, and adding `.wav` leads straight back to the song.
// The start request must then fail before anything is opened for writing, since truncation would
// destroy the input.
TEST(FileWriter, PerSongFileNeverReplacesTheSong) {
  ModeGuard guard;
  CaptureInterface capture;
  CaptureScope scope(capture);
  std::string dir = temp_dir();
  std::string song = dir + "/take.wav";
  { std::ofstream(song) << "song data"; }
  set_output_name(&wav_play_mode, nullptr);
  ASSERT_EQ(wav_play_mode.open_output(), 0);
  EXPECT_EQ(wav_play_mode.control_output(REQ_PLAY_START, const_cast<char*>(song.c_str())), -1);
  EXPECT_EQ(wav_play_mode.fd, -1);
  // Still the nine bytes of `song data`.
  EXPECT_EQ(read_file(song).size(), 9u);
  EXPECT_TRUE(capture.has_message_containing("would replace the song"));
  // No song name: nothing to name the file after.
  EXPECT_EQ(wav_play_mode.control_output(REQ_PLAY_START, nullptr), -1);
}

// Return values here need care: -1 from a song boundary on a named file means the request does not
// apply, and the file stays open. Discarding succeeds, while the timing and queue requests listed
// below are refused.
TEST(FileWriter, ControlRequestsAndClosedWrites) {
  ModeGuard guard;
  std::string path = temp_dir() + "/out.wav";
  uint8_t bytes[4] = {};
  EXPECT_EQ(wav_play_mode.write_output(bytes, 4), -1);  // not open
  set_output_name(&wav_play_mode, path.c_str());
  ASSERT_EQ(wav_play_mode.open_output(), 0);
  int32_t value = 0;
  EXPECT_EQ(wav_play_mode.control_output(REQ_DISCARD, &value), 0);
  // A named file ignores the song boundaries.
  EXPECT_EQ(wav_play_mode.control_output(REQ_PLAY_START, const_cast<char*>("x.mid")), -1);
  EXPECT_EQ(wav_play_mode.control_output(REQ_PLAY_END, nullptr), -1);
  EXPECT_NE(wav_play_mode.fd, -1);
  for (int request : {REQ_FLUSH, REQ_QUEUE_SIZE, REQ_BUCKET_SIZE, REQ_SET_RATE,
                      REQ_PLAYED_SAMPLES, REQ_FREE_SAMPLES, REQ_QUEUED_SAMPLES, REQ_OUTPUT_DONE})
    EXPECT_EQ(wav_play_mode.control_output(request, &value), -1) << request;
  EXPECT_FALSE(exists(temp_dir() + "/x.wav"));
}

// Opening changes the encoding to one the container can hold. WAV takes 16-bit as signed
// little-endian and 8-bit as unsigned; AIFF takes signed values, big-endian at 16 bits, and turns
// mu-law into signed 8-bit. AU keeps both laws but wants linear samples signed. Raw keeps what was
// asked, so `r1u` stays unsigned.
TEST(FileWriter, OpenForcesStorableEncodings) {
  CaptureInterface capture;
  capture.record.verbosity = LEVEL_NOISY;
  CaptureScope scope(capture);
  constexpr int32_t BE = ENC_SWAP_FOR_BIG_ENDIAN, LE = ENC_SWAP_FOR_LITTLE_ENDIAN;
  struct Case {
    const char* modifiers;
    int32_t encoding;
  } cases[] = {
      {"wx", ENC_SIGNED | ENC_16BIT | LE},  {"w1u", ENC_SIGNED | ENC_16BIT | LE},
      {"w8", 0},                            {"w8s", 0},
      {"wU", ENC_ULAW},                     {"wAM", ENC_ALAW | ENC_MONO},
      {"a", ENC_SIGNED | ENC_16BIT | BE},   {"ax", ENC_SIGNED | ENC_16BIT | BE},
      {"aU", ENC_SIGNED},                   {"a8u", ENC_SIGNED},
      {"u", ENC_ULAW | ENC_MONO},           {"u1", ENC_SIGNED | ENC_16BIT | BE | ENC_MONO},
      {"ul", ENC_SIGNED | ENC_MONO},        {"uA", ENC_ALAW | ENC_MONO},
      {"r8u", 0},                           {"rx", ENC_SIGNED | ENC_16BIT | ENC_SWAP},
      {"r1u", ENC_16BIT},
  };
  for (const auto& c : cases) {
    ModeGuard guard;
    capture.clear();
    ASSERT_EQ(select_output_mode(c.modifiers), 0);
    // Read now because the open overwrites it in place, and the expected notice needs the old
    // name.
    int32_t before = play_mode->encoding;
    set_output_name(play_mode, nullptr);  // per-song: open touches no file
    ASSERT_EQ(play_mode->open_output(), 0);
    EXPECT_EQ(play_mode->encoding, c.encoding) << c.modifiers;
    std::string notice = std::string("Notice: Audio encoding is changed `") +
                         encoding_name(before) + "' to `" + encoding_name(c.encoding) + "'";
    // Compares names, not bits: a changed byte order in a mono encoding keeps its name and so
    // brings no notice.
    bool renamed = std::string(encoding_name(before)) != encoding_name(c.encoding);
    EXPECT_EQ(capture.has_message(notice), renamed) << c.modifiers << "\n" << capture.all_text();
  }
}

// Both failures must leave the descriptor at -1, whether `open` itself failed or the file opened
// and the header could not be written.
TEST(FileWriter, OpenFailures) {
  ModeGuard guard;
  CaptureInterface capture;
  CaptureScope scope(capture);
  std::string missing = temp_dir() + "/no/such/dir/out.wav";
  set_output_name(&wav_play_mode, missing.c_str());
  EXPECT_EQ(wav_play_mode.open_output(), -1);
  EXPECT_TRUE(capture.has_message(missing + ": No such file or directory"));
  EXPECT_EQ(wav_play_mode.fd, -1);

  // A full device takes the open but not the header.
  set_output_name(&wav_play_mode, "/dev/full");
  EXPECT_EQ(wav_play_mode.open_output(), -1);
  EXPECT_TRUE(capture.has_message("/dev/full: write: No space left on device"));
  EXPECT_EQ(wav_play_mode.fd, -1);
  // Nothing milder than an error may be reported for a failed open.
  for (const auto& m : capture.messages) EXPECT_EQ(m.type, MSG_ERROR);
}

// Without a header the device's failure stays hidden until audio arrives. The message then carries
// just the name and the system error, without the `write:` that a failed header adds.
TEST(FileWriter, RawOnFullDeviceFailsAtFirstWrite) {
  ModeGuard guard;
  CaptureInterface capture;
  CaptureScope scope(capture);
  set_output_name(&raw_play_mode, "/dev/full");
  ASSERT_EQ(raw_play_mode.open_output(), 0);  // no header to write
  uint8_t bytes[64] = {};
  EXPECT_EQ(raw_play_mode.write_output(bytes, sizeof bytes), -1);
  EXPECT_TRUE(capture.has_message("/dev/full: No space left on device"));
}

// A file size limit stands in for a full disk: the write stops part-way.
TEST(FileWriter, FullDiskKeepsAValidHeader) {
  for (PlayMode* mode : {&wav_play_mode, &aiff_play_mode, &au_play_mode}) {
    ModeGuard guard;
    CaptureInterface capture;
    CaptureScope scope(capture);
    std::string path = temp_dir() + "/out";
    set_output_name(mode, path.c_str());
    ASSERT_EQ(mode->open_output(), 0);
    // Right after the open the position is the end of the header. Measuring it lets one test serve
    // three formats with headers of different length.
    off_t header = ::lseek(mode->fd, 0, SEEK_CUR);
    ASSERT_GT(header, 0);

    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit tight = saved;
    // Leaves room for 1000 of the 4000 bytes. Only the soft limit is lowered, so an ordinary
    // process may raise it again afterwards.
    tight.rlim_cur = header + 1000;
    // Crossing the limit raises SIGXFSZ, whose default action ends the process. Ignored, the write
    // fails with "File too large" instead.
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
    long result = write_pattern(*mode, 4000, 4000);
    // Closing still succeeds: rewriting the sizes touches bytes within the limit, so the header
    // can describe the 1000 bytes that arrived.
    int close_result = mode->close_output();
    // The limit covers the whole process, so it is lifted before any check can leave the function
    // or print to a file.
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, old_handler);

    EXPECT_EQ(result, -1) << mode->long_name;
    EXPECT_TRUE(capture.has_message(path + ": File too large")) << capture.all_text();
    EXPECT_EQ(close_result, 0);
    auto h = read_file(path);
    ASSERT_EQ(h.size(), static_cast<size_t>(header) + 1000);
    // WAV counts 1000 + 36. AIFF counts 1000 + 46 for the form, 1000 / 4 = 250 frames, and 1000 +
    // 8 for the sound chunk, which holds two extra fields before its audio. AU states the plain
    // 1000.
    if (mode == &wav_play_mode) {
      EXPECT_EQ(le32(h, 4), 1036u);
      EXPECT_EQ(le32(h, 40), 1000u);
    } else if (mode == &aiff_play_mode) {
      EXPECT_EQ(be32(h, 4), 1046u);
      EXPECT_EQ(be32(h, 22), 250u);
      EXPECT_EQ(be32(h, 42), 1008u);
    } else {
      EXPECT_EQ(be32(h, 8), 1000u);
    }
  }
}

// A pipe cannot seek, so the sizes written at the start stay at 0xFFFFFFFF even though the audio
// arrives whole.
TEST(FileWriter, PipeGetsAllAudioAndPlaceholderSizes) {
  ModeGuard guard;
  CaptureInterface capture;
  capture.record.verbosity = LEVEL_VERBOSE;
  CaptureScope scope(capture);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::vector<uint8_t> received;
  // Must run alongside the writer: 0x50000 bytes are more than a pipe holds by default, and the
  // write would block with nobody reading.
  std::thread reader([&] {
    uint8_t chunk[8192];
    ssize_t n;
    while ((n = ::read(fds[0], chunk, sizeof chunk)) > 0)
      received.insert(received.end(), chunk, chunk + n);
  });
  // Opening this path gives the writer a new descriptor on the same pipe. The test can then close
  // its own write end, without which the reader would never see the end of the data.
  std::string name = "/proc/self/fd/" + std::to_string(fds[1]);
  set_output_name(&wav_play_mode, name.c_str());
  ASSERT_EQ(wav_play_mode.open_output(), 0);
  ::close(fds[1]);  // the writer holds its own descriptor
  EXPECT_EQ(write_pattern(wav_play_mode, 0x50000), 0x50000);
  EXPECT_EQ(wav_play_mode.close_output(), 0);
  // The vector is filled without a lock, so it is examined after the thread has ended. The thread
  // ends once the close above has shut the last write end.
  reader.join();
  ::close(fds[0]);
  ASSERT_EQ(received.size(), 44u + 0x50000);
  EXPECT_EQ(le32(received, 4), 0xFFFFFFFFu);
  EXPECT_EQ(le32(received, 40), 0xFFFFFFFFu);
  // Tried once; the file's later rewrites are skipped.
  EXPECT_EQ(capture.count_containing("Can't make valid header"), 1);
  EXPECT_TRUE(capture.has_message("Warning: " + name + ": Illegal seek: Can't make valid header"));
}

// A non-blocking pipe with a slow reader takes each write in pieces.
TEST(FileWriter, ShortWritesAreCompleted) {
  ModeGuard guard;
  CaptureInterface capture;
  CaptureScope scope(capture);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::vector<uint8_t> received;
  std::thread reader([&] {
    uint8_t chunk[1000];
    ssize_t n;
    while ((n = ::read(fds[0], chunk, sizeof chunk)) > 0) {
      received.insert(received.end(), chunk, chunk + n);
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  });
  std::string name = "/proc/self/fd/" + std::to_string(fds[1]);
  set_output_name(&raw_play_mode, name.c_str());
  ASSERT_EQ(raw_play_mode.open_output(), 0);
  ::close(fds[1]);
  // Set on the writer's own descriptor, after the open. The reader's end stays blocking, so its
  // loop stops at the end of the data and not at a momentarily empty pipe.
  ASSERT_EQ(::fcntl(raw_play_mode.fd, F_SETFL, O_NONBLOCK), 0);
  std::vector<uint8_t> bytes(0x30000);
  // The shift adds one after each 512 bytes: byte 0 is 0 and byte 512 is 1. A lost or repeated
  // piece therefore shows up, which a plain 256-byte cycle could hide.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 13 + (i >> 9));
  EXPECT_EQ(raw_play_mode.write_output(bytes.data(), static_cast<long>(bytes.size())),
            static_cast<long>(bytes.size()));
  EXPECT_EQ(raw_play_mode.close_output(), 0);
  reader.join();
  ::close(fds[0]);
  EXPECT_TRUE(received == bytes);
  EXPECT_TRUE(capture.messages.empty()) << capture.all_text();
}

// Standard output is rewritten while audio arrives when it is a seekable
// file, never at close, and never when it appends.
TEST(FileWriter, StandardOutput) {
  // With O_APPEND a write lands at the end whatever the position, so a header rewrite would add
  // stray bytes after the audio. The exact file size checked below rules that out.
  for (bool append : {false, true}) {
    ModeGuard guard;
    CaptureInterface capture;
    CaptureScope scope(capture);
    std::string path = temp_dir() + "/stdout.wav";
    int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | (append ? O_APPEND : 0), 0644);
    ASSERT_GE(file, 0);
    // Buffered test output has to leave before descriptor 1 is redirected, or it would end up
    // inside the WAV file.
    std::fflush(stdout);
    int saved = ::dup(1);
    ::dup2(file, 1);
    ::close(file);
    set_output_name(&wav_play_mode, "-");
    // From here to the restoring `dup2` results are just stored. A failing check would print to
    // standard output, which is now the file under test.
    int open_result = wav_play_mode.open_output();
    int fd = wav_play_mode.fd;
    long written = write_pattern(wav_play_mode, 0x20000 + 100);
    int close_result = wav_play_mode.close_output();
    // The writer borrowed descriptor 1, so closing the mode must forget it without closing it.
    bool still_open = ::fcntl(1, F_GETFD) != -1;
    ::dup2(saved, 1);
    ::close(saved);

    EXPECT_EQ(open_result, 0);
    EXPECT_EQ(fd, 1);
    EXPECT_EQ(written, 0x20000 + 100);
    EXPECT_EQ(close_result, 0);
    EXPECT_TRUE(still_open);
    EXPECT_EQ(wav_play_mode.fd, -1);
    auto h = read_file(path);
    ASSERT_EQ(h.size(), 44u + 0x20000 + 100) << "append " << append;
    // The last rewrite counted 0x20000 bytes. The remaining 100 are in the file but not in its
    // header, because closing does not rewrite standard output.
    EXPECT_EQ(le32(h, 40), append ? 0xFFFFFFFFu : 0x20000u);
  }
}

// Each field is limited by itself, since they overflow at different sizes. For 0xFFFFFFF0 bytes
// the WAV data field is exact, but 36 more would wrap, so the outer one stops at 0xFFFFFFFF. The
// AIFF frame count is a quarter of the data and still fits at 5 GiB: 0x50000000.
TEST(FileWriter, HeaderSizesSaturate) {
  PlayMode& mode = wav_play_mode;  // stereo 16-bit
  HeaderField f[4];
  const uint64_t big = 5ull << 30;
  struct Case {
    const FileFormat* format;
    uint64_t data;
    std::vector<uint32_t> values;
  } cases[] = {
      {&wav_file_format, 0xFFFFFFF0u, {0xFFFFFFFFu, 0xFFFFFFF0u}},
      {&wav_file_format, big, {0xFFFFFFFFu, 0xFFFFFFFFu}},
      {&aiff_file_format, 0xFFFFFFF0u, {0xFFFFFFFFu, 0x3FFFFFFCu, 0xFFFFFFF8u}},
      {&aiff_file_format, big, {0xFFFFFFFFu, 0x50000000u, 0xFFFFFFFFu}},
      {&au_file_format, big, {0xFFFFFFFFu}},
      {&raw_file_format, big, {}},
  };
  for (const auto& c : cases) {
    // The return value is how many entries of `f` were filled; raw has no header and fills none.
    int n = c.format->size_fields(mode, c.data, f);
    ASSERT_EQ(n, static_cast<int>(c.values.size()));
    for (int i = 0; i < n; ++i) EXPECT_EQ(f[i].value, c.values[i]) << c.data << " field " << i;
  }
}

// A named file that no song reached is removed when it closes, and so is a
// per-song file whose song could not be written; a file with audio, a
// device and standard output stay.
TEST(FileWriter, FilesThatHoldNoSongAreNotLeftBehind) {
  ModeGuard guard;
  CaptureInterface capture;
  CaptureScope scope(capture);
  const std::string dir = temp_dir();
  const std::string unplayed = dir + "/unplayed.wav", played = dir + "/played.wav";

  set_output_name(&wav_play_mode, unplayed.c_str());
  // No song starts between this open and the close, although a header has already been written.
  ASSERT_EQ(wav_play_mode.open_output(), 0);
  EXPECT_TRUE(exists(unplayed));
  EXPECT_EQ(wav_play_mode.close_output(), 0);
  EXPECT_FALSE(exists(unplayed));

  set_output_name(&wav_play_mode, played.c_str());
  ASSERT_EQ(wav_play_mode.open_output(), 0);
  // The answer is -1 for a named file and is ignored here, but the request still marks that a song
  // reached the file. That mark alone keeps the 44-byte header at close.
  wav_play_mode.control_output(REQ_PLAY_START, const_cast<char*>("song.mid"));
  EXPECT_EQ(wav_play_mode.close_output(), 0);
  EXPECT_EQ(read_file(played).size(), 44u);  // a song, if one without audio

  // A failing exit (memory ran out after the song began) before any audio:
  // the started song's header-only file goes, named or per song; a file
  // with audio stays.
  process_state.exiting_on_failure = true;
  // The null entry takes the per-song path, where the start request creates `cut.wav` and returns
  // 0; the named entry returns -1. Neither gets an end request, so the close has to do the
  // removal.
  for (const char* name : {unplayed.c_str(), static_cast<const char*>(nullptr)}) {
    set_output_name(&wav_play_mode, name);
    ASSERT_EQ(wav_play_mode.open_output(), 0);
    ASSERT_EQ(wav_play_mode.control_output(REQ_PLAY_START, const_cast<char*>((dir + "/cut.mid").c_str())),
              name ? -1 : 0);
    EXPECT_EQ(wav_play_mode.close_output(), 0);
    EXPECT_FALSE(exists(unplayed));
    EXPECT_FALSE(exists(dir + "/cut.wav"));
  }
  // Same failing exit, but 400 bytes of audio were written, so the file stays at 44 + 400 = 444
  // bytes.
  set_output_name(&wav_play_mode, played.c_str());
  ASSERT_EQ(wav_play_mode.open_output(), 0);
  wav_play_mode.control_output(REQ_PLAY_START, const_cast<char*>("song.mid"));
  ASSERT_EQ(write_pattern(wav_play_mode, 400), 400);
  EXPECT_EQ(wav_play_mode.close_output(), 0);
  EXPECT_EQ(read_file(played).size(), 444u);
  // This flag is process-wide; left set, it would change what the closes and song ends below
  // remove.
  process_state.exiting_on_failure = false;

  // No song reaches this one either, but a device must not be unlinked the way an unplayed regular
  // file is.
  set_output_name(&wav_play_mode, "/dev/null");
  ASSERT_EQ(wav_play_mode.open_output(), 0);
  EXPECT_EQ(wav_play_mode.close_output(), 0);
  EXPECT_TRUE(exists("/dev/null"));

  // Per-song: the second song's file fills up; it goes, the first stays.
  set_output_name(&wav_play_mode, nullptr);
  ASSERT_EQ(wav_play_mode.open_output(), 0);
  std::string first = dir + "/first.mid", second = dir + "/second.mid";
  ASSERT_EQ(wav_play_mode.control_output(REQ_PLAY_START, const_cast<char*>(first.c_str())), 0);
  ASSERT_EQ(write_pattern(wav_play_mode, 4000), 4000);
  EXPECT_EQ(wav_play_mode.control_output(REQ_PLAY_END, nullptr), 0);
  ASSERT_EQ(wav_play_mode.control_output(REQ_PLAY_START, const_cast<char*>(second.c_str())), 0);
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit tight = saved;
  // Room for the header and 1000 bytes of audio, so the second song breaks off part-way while the
  // finished first file is unaffected.
  tight.rlim_cur = 44 + 1000;
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
  long result = write_pattern(wav_play_mode, 4000);
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, old_handler);
  EXPECT_EQ(result, -1);
  // The failed write leaves the file in place; it is the song's end that removes it.
  EXPECT_TRUE(exists(dir + "/second.wav"));
  wav_play_mode.control_output(REQ_PLAY_END, nullptr);
  EXPECT_FALSE(exists(dir + "/second.wav"));
  EXPECT_EQ(read_file(dir + "/first.wav").size(), 4044u);
}

// WAV and AIFF sizes are 32-bit: a song stops where its file is full, with
// a message, and the file keeps sizes that describe it.  AU and raw files
// have no such limit (AU's size field then says "unknown").
TEST(FileWriter, FormatSizeLimitStopsTheSongAndKeepsAValidFile) {
  // The limit is where the container's 32-bit size field fills up: a frame
  // below it, the field still states the exact size.
  for (const FileFormat* format : {&wav_file_format, &aiff_file_format}) {
    HeaderField f[4];
    // Guards the unsigned subtraction below: a limit under 4, such as the 0 that means no limit,
    // would wrap to a huge size.
    ASSERT_GT(format->data_limit, 4u);
    ASSERT_GT(format->size_fields(wav_play_mode, format->data_limit - 4, f), 0);
    EXPECT_EQ(f[0].value, 0xFFFFFFFFu - 4) << format->limit_name;
  }
  EXPECT_EQ(au_file_format.data_limit, 0u);  // none
  EXPECT_EQ(raw_file_format.data_limit, 0u);

  ModeGuard guard;
  CaptureInterface capture;
  CaptureScope scope(capture);
  // A copy with a tiny limit reaches the full-file path without writing 4 GiB and leaves the
  // shared format as it is. It needs its own writer, called through the `writer_` functions
  // instead of the play mode.
  FileFormat small = wav_file_format;
  small.data_limit = 1002;  // not a whole number of stereo 16-bit frames
  FileWriter writer{&wav_play_mode, &small};
  const std::string path = temp_dir() + "/limit.wav";
  set_output_name(&wav_play_mode, path.c_str());
  ASSERT_EQ(writer_open_output(writer), 0);
  uint8_t bytes[600] = {};
  EXPECT_EQ(writer_write_output(writer, bytes, sizeof bytes), 600);
  // The limit of 1002 holds 250 whole frames, 1000 bytes. After the first 600, this call stores
  // 400 more and reports -1 to stop the song.
  EXPECT_EQ(writer_write_output(writer, bytes, sizeof bytes), -1);
  // A further write fails too, but the message is not repeated, as the count below shows.
  EXPECT_EQ(writer_write_output(writer, bytes, sizeof bytes), -1);
  EXPECT_EQ(capture.count_containing("WAV files hold at most 4 GiB of audio"), 1)
      << capture.all_text();
  EXPECT_EQ(writer_close_output(writer), 0);
  auto h = read_file(path);
  // The file ends on a frame boundary, and both size fields agree with the 1000 bytes in it.
  ASSERT_EQ(h.size(), 44u + 1000);
  EXPECT_EQ(le32(h, 4), 1036u);
  EXPECT_EQ(le32(h, 40), 1000u);
}
