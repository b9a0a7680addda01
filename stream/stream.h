// A song as a stream of samples, as the tool and the library both play it:
// what this folder offers. Nothing outside stream/ includes its other
// headers.
//
// - Where blocks come from: the interface of a source of blocks and the
//   engine of this process (BlockSource, EngineSource).
// - Reading song files into song images, and the checks before a read
//   (read_song_file, check_song_file, same_file).
// - What a song does over time, found by running its sequencer without
//   rendering: whether it ends or where it loops, its tempos and the
//   instruments heard (time_song, analyse_song), and what kvt says of it:
//   its times and kvt info's report (format_time, format_song_info).
// - How long a song plays and the fade at its end (LengthOptions,
//   plan_length, LengthShaper), and how far its timing is looked for
//   (TIMING_SEARCH_BLOCKS).
// - Another sample rate or two channels made from the engine's samples
//   (SampleShape, SampleConverter).
#pragma once

#include "stream/block_source.h"
#include "stream/sample_converter.h"
#include "stream/song_analysis.h"
#include "stream/song_file.h"
#include "stream/song_length.h"
#include "stream/song_report.h"
