// The table of kvt's subcommands: what main() runs, and what kvt --help, the
// manual page and the shell completion list.
#include "cli/commands.h"

namespace kvt::cli {

std::span<const Command> all_commands() {
    static const Command commands[] = {
        {"render", render_main, describe_render,
         "render songs to sound files: WAV, FLAC, Ogg, Opus, MP3, AIFF or raw"},
        {"play", play_main, describe_play, "play songs on the sound output, steered by keys"},
        {"asm", asm_main, describe_asm, "assemble a song source (.kvts) into a song (.kvt)"},
        {"dump", dump_main, describe_dump, "print a song as song source, with offsets"},
        {"info", info_main, describe_info,
         "print a song's channels, tempos, instruments and length"},
        {"import", import_main, describe_import,
         "turn a MIDI file (.mid) into a song source (.kvts) or a song"},
        {"export", export_main, describe_export,
         "write the notes a song plays as a MIDI file (.mid)"},
    };
    return commands;
}

} // namespace kvt::cli
