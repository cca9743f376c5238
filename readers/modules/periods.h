// The Amiga note periods and the finetune speeds that the MOD-family
// readers and the tracker player share.
#pragma once

#include <array>
#include <cstdint>

// The period of each note 0..120, twelve a semitone apart: note 36 is
// period 1712 (ProTracker's lowest C), the notes below it double the
// periods of the octave above (so that the lowest notes keep two bits of
// fraction), and note 119 is period 14.
inline constexpr std::array<int32_t, 121> MODULE_NOTE_PERIODS = {
    13696, 12928, 12192, 11520, 10848, 10240, 9664, 9120, 8608, 8096, 7680, 7248,
    6848,  6464,  6096,  5760,  5424,  5120,  4832, 4560, 4304, 4048, 3840, 3624,
    3424,  3232,  3048,  2880,  2712,  2560,  2416, 2280, 2152, 2024, 1920, 1812,
    1712,  1616,  1524,  1440,  1356,  1280,  1208, 1140, 1076, 1016, 960,  906,
    856,   808,   762,   720,   678,   640,   604,  570,  538,  508,  480,  453,
    428,   404,   381,   360,   339,   320,   302,  285,  269,  254,  240,  226,
    214,   202,   190,   180,   170,   160,   151,  143,  135,  127,  120,  113,
    107,   101,   95,    90,    85,    80,    75,   71,   67,   63,   60,   56,
    53,    50,    47,    45,    42,    40,    37,   35,   33,   31,   30,   28,
    27,    25,    24,    22,    21,    20,    19,   18,   17,   16,   15,   14,
    12};

// Base frequencies of the sixteen finetune values: 0..7, then -8..-1.
inline constexpr std::array<int32_t, 16> MODULE_FINETUNE_SPEEDS = {
    8363, 8413, 8463, 8529, 8581, 8651, 8723, 8757,
    7895, 7941, 7985, 8046, 8107, 8169, 8232, 8280,
};

// One octave of periods in eight finetune steps a semitone (finetune -8 first),
// at 32 times the octave above ProTracker's lowest, and the next note's first
// eight: FastTracker's period table, and the steps of XM logarithmic periods.
inline constexpr std::array<int32_t, 104> MODULE_FINE_PERIODS = {
    29024, 28800, 28608, 28384, 28192, 28000, 27776, 27584, 27392, 27200, 27008, 26816, 26624,
    26432, 26240, 26048, 25856, 25664, 25472, 25312, 25120, 24928, 24768, 24576, 24384, 24224,
    24064, 23872, 23712, 23552, 23360, 23200, 23040, 22880, 22688, 22528, 22368, 22208, 22048,
    21888, 21696, 21600, 21440, 21280, 21120, 20960, 20832, 20672, 20480, 20352, 20224, 20096,
    19936, 19808, 19648, 19520, 19328, 19232, 19104, 18944, 18816, 18688, 18560, 18400, 18240,
    18144, 18016, 17888, 17760, 17632, 17504, 17376, 17216, 17120, 17024, 16896, 16768, 16640,
    16512, 16416, 16256, 16160, 16064, 15936, 15808, 15712, 15584, 15488, 15360, 15264, 15168,
    15040, 14944, 14816, 14720, 14624, 14496, 14400, 14304, 14176, 14080, 13984, 13888, 13792};
