// kvt(1): the manual page, written from the subcommands' own command lines,
// so that every option it describes is one the tool takes, with the help the
// tool prints. The build runs `kvt --man` and installs what it prints.
#include <cstring>
#include <string>

#include "cli/commands.h"

namespace kvt::cli {

namespace {

// Text as roff prints it: a backslash and a minus sign are escaped, and a
// line that starts with a control character is not taken for a request.
std::string roff(const std::string& text) {
    // The text is taken to begin an output line, as it does for paragraphs and help. Where a
    // caller puts it in mid-line, after a font change, an added \& prints nothing and does no
    // harm.
    std::string out;
    bool line_start = true;
    for (const char c : text) {
        // \& is a character of no width. With it in front, a line such as ".kvt files" is printed,
        // where roff would otherwise look for a request of that name and drop the line. The
        // character itself is still added below.
        if (line_start && (c == '.' || c == '\'')) {
            out += "\\&";
        }
        // Escaping goes character by character into a new string, so a backslash added here is
        // never escaped again: a\b-c becomes a\eb\-c.
        if (c == '\\') {
            out += "\\e";
        } else if (c == '-') {
            // A bare hyphen may be printed as a typographic one, and an option copied from the
            // page would then not work in a shell.
            out += "\\-";
        } else {
            out += c;
        }
        line_start = c == '\n';
    }
    return out;
}

// Each line of the paragraphs as a paragraph of its own.
std::string paragraphs(const char* text) {
    std::string out;
    // An empty text gives no paragraph, and a newline at the very end adds no empty one: "a\nb"
    // and "a\nb\n" both give two paragraphs.
    for (const char* at = text; *at != '\0';) {
        const char* end = std::strchr(at, '\n');
        const std::string line = end != nullptr ? std::string(at, end) : std::string(at);
        // Each line goes through roff() by itself, so the .PP written here stays a request while a
        // period that starts the line's own text is guarded.
        out += ".PP\n" + roff(line) + "\n";
        // Without a newline this lands on the terminating zero, which ends the loop.
        at = end != nullptr ? end + 1 : at + line.size();
    }
    return out;
}

// .TP takes the next line as the tag and what follows as the indented body, so name and value must
// share one line and the help must start a new one. "--rate" with the value "HZ" gives the tag
// \fB\-\-rate\fR \fIHZ\fR.
std::string option_entry(const Option& option) {
    std::string out = ".TP\n\\fB" + roff(option.name) + "\\fR";
    if (option.value != nullptr) {
        out += " \\fI" + roff(option.value) + "\\fR";
    }
    return out + "\n" + roff(option.help) + "\n";
}

// Plain text, not roff: paragraphs() escapes it and makes a paragraph of each line, so options are
// written here with bare hyphens and a newline only where a paragraph ends.
const char* const description =
    "kvt plays songs of the KVT sequenced-music format (.kvt files) bit-exactly: it renders "
    "them to sound files, plays them on the sound output, and assembles, disassembles and "
    "inspects them. The samples are 16-bit, mono, at 44100 Hz, in blocks of 128; --rate and "
    "--channels convert them for files and the sound output.\n"
    "A song that ends plays to its end, never faded. A song that never ends plays its loop "
    "twice and fades out over 5 seconds; --loops and --fade change that, and --seconds or "
    "--blocks give an exact length. kvt plays a song as a host player does, through the "
    "plug-in and the player program installed with it (see FILES), or with the engine built "
    "into kvt (--engine); both give the same samples.";

// From here on the texts are roff already and are added to the page as they stand: minus signs
// have to be escaped by hand, and a line may start with a period only to make a request.
const char* const common_options =
    ".TP\n\\fB\\-h\\fR, \\fB\\-\\-help\\fR\n"
    "The usage of kvt, or of the command it follows, on standard output.\n"
    ".TP\n\\fB\\-V\\fR, \\fB\\-\\-version\\fR\n"
    "The version of kvt, the one its plug-in and player carry, and of the build.\n"
    ".TP\n\\fB\\-\\-\\fR\n"
    "Every word after it is a song, even one that starts with \\-.\n"
    ".TP\n\\fB\\-\\fR\n"
    "As a song: standard input, read once (and played with the engine built into kvt).\n"
    ".PP\n"
    "An option that takes a value takes it as the next word or, for a long option, in the "
    "same word: \\fB\\-\\-format=wav\\fR.\n";

const char* const exit_status =
    ".TP\n0\nDone.\n"
    ".TP\n1\nA failure: one line on standard error names the file and the reason. The other "
    "songs are still rendered, played or printed.\n"
    ".TP\n2\nA usage error: an unknown option, a value out of its range, a missing song.\n"
    ".TP\n130, 143\nStopped by Ctrl-C (SIGINT) or SIGTERM: every song stops within a second "
    "and its file is finished with what was rendered. A kvt started with SIGINT ignored, as a "
    "script's background job is, keeps it ignored; SIGTERM still stops it.\n";

const char* const examples =
    ".PP\nRender a song to WAV, then to FLAC at 48000 Hz in stereo:\n"
    ".PP\n.RS\n.nf\n"
    "kvt render song.kvt \\-o song.wav\n"
    "kvt render song.kvt \\-o song.flac \\-\\-rate 48000 \\-\\-channels 2\n"
    ".fi\n.RE\n"
    ".PP\nRender every song of a folder into out/, 1:30 of each:\n"
    ".PP\n.RS\n.nf\n"
    "kvt render songs/*.kvt \\-d out/ \\-\\-seconds 1:30\n"
    ".fi\n.RE\n"
    ".PP\nSend raw samples to another program, or a WAV stream:\n"
    ".PP\n.RS\n.nf\n"
    "kvt render song.kvt \\-o \\- | aplay \\-f S16_LE \\-r 44100 \\-c 1\n"
    "kvt render song.kvt \\-o \\- \\-\\-format=wav | sox \\-t wav \\- song.au\n"
    ".fi\n.RE\n"
    ".PP\nRender a song without its second and fifth channels, then its first channel alone:\n"
    ".PP\n.RS\n.nf\n"
    "kvt render song.kvt \\-o song.wav \\-\\-mute 2,5\n"
    "kvt render song.kvt \\-o lead.wav \\-\\-solo 1\n"
    ".fi\n.RE\n"
    ".PP\nRender each channel to a file of its own, stems/song\\-channel1.wav and on, and "
    "open them in an audio editor (in Audacity: File, Import, Audio, all the files at once), "
    "where they line up as one track each; at 44100 Hz mono without a fade they add up to the "
    "mix exactly:\n"
    ".PP\n.RS\n.nf\n"
    "kvt render song.kvt \\-\\-stems \\-d stems/ \\-\\-fade 0\n"
    "kvt render song.kvt \\-\\-stems \\-o 'song\\-%c.flac' \\-\\-seconds 1:30\n"
    ".fi\n.RE\n"
    ".PP\nList each song's file, ending and length (or loop length) in seconds with jq:\n"
    ".PP\n.RS\n.nf\n"
    "kvt info \\-\\-json songs/*.kvt | jq \\-r '.[] | [.file, .ending.kind, "
    "(.ending.end // .ending.length).seconds] | @tsv'\n"
    ".fi\n.RE\n"
    ".PP\nPlay a folder in a random order until stopped:\n"
    ".PP\n.RS\n.nf\n"
    "kvt play songs/ \\-\\-shuffle \\-\\-repeat\n"
    ".fi\n.RE\n"
    ".PP\nTake a song apart, change it, and put it together again:\n"
    ".PP\n.RS\n.nf\n"
    "kvt info song.kvt\n"
    "kvt dump song.kvt \\-o song.kvts\n"
    "kvt asm song.kvts \\-o song.kvt\n"
    ".fi\n.RE\n";

// The paths start with two periods, but the font change before them keeps roff from reading the
// line as a request.
const char* const files =
    ".TP\n\\fI../lib/kvt/Plugins/ZV_KVT.zvplug\\fR\n"
    "The plug-in, found from the real path of kvt (symbolic links resolved), never from the "
    "current folder: in the folder \\fIPlugins\\fR beside kvt when there is one (a build "
    "tree), else in \\fI../lib/kvt/Plugins\\fR from its folder (an installation).\n"
    ".TP\n\\fI../lib/kvt/Plugins/data/ZV_KVT.player\\fR\n"
    "The player program the plug-in starts for each song.\n"
    ".TP\n\\fI../share/kvt/songs/\\fR\n"
    "The bundled songs, as .kvt files and their .kvts sources.\n";

} // namespace

std::string manual_page() {
    std::string out = ".TH KVT 1 \"\" \"kvt " KVT_VERSION "\" \"User Commands\"\n"
                      ".nh\n.ad l\n"
                      ".SH NAME\nkvt \\- render, play and inspect KVT songs\n"
                      ".SH SYNOPSIS\n.nf\n";
    // One walk over the commands feeds two sections: the synopsis lines go straight to the page,
    // whose SYNOPSIS is open, while the descriptions wait here until DESCRIPTION is written.
    std::string commands;
    for (const Command& command : all_commands()) {
        command.describe([&](const CommandLine& line) {
            for (const char* form : line.synopsis) {
                out += "\\fBkvt " + roff(line.command) + "\\fR " + roff(form) + "\n";
            }
            // The quotes make "kvt render" one argument of the heading.
            commands += ".SS \"kvt " + roff(line.command) + "\"\n" + paragraphs(line.about);
            for (const Option& option : line.options) {
                commands += option_entry(option);
            }
        });
    }
    // The .fi ends the .nf that the synopsis began with, so this has to follow the last command's
    // forms and precede any running text.
    out += "\\fBkvt\\fR \\-\\-help | \\-\\-version\n.fi\n";
    out += ".SH DESCRIPTION\n" + paragraphs(description);
    out += ".SH COMMANDS\n" + commands;
    // Passing this through roff() would escape its escapes and print them as text.
    out += ".SH COMMON OPTIONS\n" + std::string(common_options);
    out += ".SH EXIT STATUS\n" + std::string(exit_status);
    out += ".SH EXAMPLES\n" + std::string(examples);
    out += ".SH FILES\nPaths are from the folder that holds kvt.\n" + std::string(files);
    out += ".SH SEE ALSO\n\\fBkvts\\fR(5)\n";
    return out;
}

} // namespace kvt::cli
