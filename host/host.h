// The host player inside kvt: what this folder offers the command line, the
// tests and the benchmarks. Nothing outside host/ includes its other headers.
//
// - Loading the plug-in ZV_KVT.zvplug from this program's folder and playing
//   songs through it, one player process per song (PluginLibrary,
//   PluginSong), and stopping cleanly on Ctrl-C or SIGTERM (StopOnSignal).
// - A song played through the plug-in as a source of blocks (PluginSource);
//   in this process, a song is played by the library (libkvt/kvt.h); song
//   files, lengths, fades and sample-rate conversion come from
//   stream/stream.h, which this header includes.
// - What kvt render and kvt play share: checking, reading and timing a song
//   before it is played, and opening its source of blocks (PlayOptions,
//   prepare_song, open_source).
// - Playing a song from a position that can be moved: seeking forward and
//   back with the samples of an uninterrupted play (SongPlayback).
// - Writing samples to WAV, FLAC or raw files (OutputFormat, SampleWriter).
#pragma once

#include "host/plugin_host.h"
#include "host/sample_writer.h"
#include "host/song_playback.h"
#include "host/song_session.h"
#include "stream/stream.h"
