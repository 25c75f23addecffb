// SPDX-License-Identifier: MIT
// chunkcure's options: the one description of each (manual.h).
#include "manual/manual.h"

namespace manual {

namespace {

// Holds the option descriptions as flat data that print_text and print_roff walk from top to
// bottom, so order carries the structure: a TEXT belongs to the OPTION or SECTION before it, and
// consecutive ITEMs form one indented list that the next other kind closes. Each renderer uses the
// field its kind needs without a null check, so a SECTION or OPTION needs a head, a TEXT or NOTE a
// text, and an ITEM both. Adjacent literals join with nothing between them, hence the space that
// ends each continued line. Names split at the first ", ": "-j, --jobs=<n>" is headed "--jobs=<n>
// (-j)" in the help text.
const entry entries[] = {
    {SECTION, "Operation", nullptr},
    {TEXT, nullptr,
     "Without options each file is only checked to see that it can be read, and one summary line of zlib "
     "findings is printed for every compressed chunk and for the IDAT stream. In an animated image each "
     "frame's fdAT chunks are one stream after their sequence numbers: it gets its own fdAT line and the "
     "repairs the IDAT stream gets, and must inflate to the rows of the frame its fcTL gives, each starting "
     "with a filter type from 0 to 4. acTL must come before IDAT and state as many frames as there are fcTL "
     "chunks; fcTL and fdAT sequence numbers run from 0 in file order. A wrong sequence number is put right "
     "in the copy unless a bad CRC leaves it in doubt, and a wrong frame count when the chunks can be "
     "counted to IEND."},
    {OPTION, "-o, --optimize", nullptr},
    {TEXT, nullptr,
     "Search every compressed stream for the smallest zlib window that still decodes it, and state that "
     "window in the repaired copy."},
    {OPTION, "-j, --jobs=<n>", nullptr},
    {TEXT, nullptr,
     "Check <n> files at a time, each in a worker process of its own; --jobs=0 and a -j or --jobs without a "
     "number mean one worker per online CPU, and at most 256 are started. -j takes its number attached (-j8) "
     "or as the next argument (-j 8). Without the option one file is checked at a time. With any number the "
     "summary lines, messages, copies and exit status are those of one worker, in command-line order, each "
     "file's messages together; two files that name the same file (an input or an output) are handled one "
     "after the other, and a file whose output is not a regular file is handled by the main process at its "
     "turn. The number holds for the whole run, wherever it stands. A signal that ends the run ends every "
     "worker, and each removes its temporary file. An input of half a megabyte or more whose image data "
     "need nothing changed before they are read has them checked on a second thread while they are "
     "decoded, as long as a CPU is free: at most as many threads as online CPUs run at once, so one "
     "worker per CPU starts none; the summary line of its image data then comes once they have been read, "
     "and everything printed and written is the same."},
    {OPTION, "--strip=<level>", nullptr},
    {TEXT, nullptr,
     "Drop ancillary chunks from the repaired copy. Critical chunks, tRNS and sBIT are always kept: tRNS "
     "and sBIT decide exactly what a pixel value means. The levels, each dropping what the one before it "
     "drops and more:"},
    {ITEM, "none", "keep every chunk (the default);"},
    {ITEM, "crc", "drop chunks with a bad CRC;"},
    {ITEM, "unsafe", "drop chunks that may be unsafe to keep when the image data change; --max sets this level;"},
    {ITEM, "unused",
     "drop chunks that libpng does not use when it decodes an image (it keeps those libpng's "
     "transformations may use);"},
    {ITEM, "transform", "also bKGD;"},
    {ITEM, "color",
     "also iCCP and cHRM, and cICP, mDCV and cLLI (how HDR and wide-gamut pixel values are shown);"},
    {ITEM, "all", "also gAMA and sRGB."},
    {TEXT, nullptr,
     "eXIf goes with the text chunks at unused. acTL, fcTL and fdAT are never dropped: they are the frames "
     "of an animated image, and --max leaves the fdAT chunks' sizes as they are."},
    {OPTION, "--max=<number>", nullptr},
    {TEXT, nullptr,
     "Write the IDAT stream in chunks of <number> data bytes, a decimal number from 0 to 2147483647; larger "
     "numbers are taken as 2147483647, and 0 keeps the input's chunk sizes. Anything else is a usage error. "
     "--max without a number writes chunks of the largest size PNG allows, 2^31-1 bytes; without the option "
     "the input's IDAT chunk sizes are kept. Both forms set --strip=unsafe, which a later --strip=none "
     "undoes: that is safe once every unknown unsafe-to-copy chunk is known to survive a change of IDAT "
     "sizes, as holds for every chunk ever formally proposed as a PNG extension."},

    {SECTION, "Messages", nullptr},
    {TEXT, nullptr, "Without options only the summary lines of each file are printed."},
    {OPTION, "-q, --quiet", nullptr},
    {TEXT, nullptr, "Print no zlib summary lines; given twice, no ERR lines either."},
    {OPTION, "-e, --errors", nullptr},
    {TEXT, nullptr,
     "Print the error messages of libpng and of the program on standard error, except for the too-far-back "
     "error: one line for every repair (the chunk, what was wrong, what was done) and for everything the "
     "copy leaves out. Where the image data cannot be decoded to their end, a line says that --salvage "
     "would keep the rows before the damage."},
    {OPTION, "-w, --warnings", nullptr},
    {TEXT, nullptr, "Print libpng's warnings on standard error."},
    {OPTION, "-v, --verbose", nullptr},
    {TEXT, nullptr,
     "Trace the run on standard error: once for each file and each stage of reading, twice also for every "
     "chunk processed (with what acTL, fcTL, cICP, mDCV and cLLI chunks state: frame counts, each frame's "
     "size and place, code points, luminances), three times also for every chunk read and served."},
    {OPTION, "--debug", nullptr},
    {TEXT, nullptr,
     "Every message and the fullest trace: the same as --errors, --warnings and seven --verbose; it cancels "
     "an earlier --quiet."},
    {OPTION, "--json", nullptr},
    {TEXT, nullptr,
     "Print one JSON object per file, each on one line (JSON Lines), in place of the file's summary lines "
     "and on their stream, with its name, status bits, lines, messages (whatever their gate), repairs, "
     "output and salvage counts; the fields are listed, and versioned, in the manual page (JSON OUTPUT). It "
     "holds for the whole run, wherever it stands. Messages on standard error stay as they are."},
    {NOTE, nullptr,
     "File names on standard error are written as in the summary lines: control bytes and the backslash as "
     "octal escapes. A read of an input that fails is reported as a read failure with the system's error "
     "(ERR code read); it sets no damage bit, and nothing is salvaged from that file."},

    {SECTION, "Output", nullptr},
    {TEXT, nullptr, "Without options no file is written."},
    {OPTION, "--salvage[=approximate]", nullptr},
    {TEXT, nullptr,
     "When the image data of a file cannot be decoded to the end (the file was cut, an IDAT chunk is "
     "missing, bytes were overwritten) and no exact repair helps, write a new image to the file's output "
     "instead of the repaired copy: every row decoded before the damage, unchanged, the rows that decode "
     "again exactly after it, where deflate decoding can start anew, and fill rows for the others, "
     "transparent where the image has an alpha channel or tRNS and black otherwise; in an interlaced "
     "image, fill where its passes did not reach. The copy keeps the size, bit depth, colour type, "
     "interlacing, palette and tRNS, the intact ancillary chunks that stay true of a changed image (bKGD, "
     "cHRM, cICP, cLLI, eXIf, gAMA, iCCP, mDCV, oFFs, pCAL, pHYs, sBIT, sCAL, sPLT, sRGB, sTER and the text "
     "chunks, within the --strip level), and leaves out tIME, hIST and unknown chunks. Chunks damaged "
     "beyond reading before the image data are passed over to the next IDAT chunk whose CRC matches. SLV "
     "and RCV summary lines follow the file's ERR line, and the status gains 0x80. A file that needs no "
     "repair, or is repaired exactly, is written as without the option; a file whose IHDR, or the PLTE of a "
     "palette image, did not survive gets no copy. The copy of an animated image is its default image "
     "alone, and a line says so."},
    {TEXT, nullptr,
     "With =approximate, rows after the damage that do not come back exactly are written from the bytes "
     "decoded again, where those reach: unknown bytes taken as zero, the row written last as the row above."},
    {TEXT, nullptr,
     "The rows are decoded and written one at a time (for an interlaced image, the rows of each pass), so "
     "memory does not grow with the image; an image whose rows would take more than 4 GiB is not salvaged. "
     "Fill is compressed like every other row, so a copy may hold at most 64 MiB of fill, and 1024 bytes "
     "more for each byte of the input; a file whose header claims more rows than that gets no copy, with a "
     "message that says how much fill it would need. The output must be a regular file."},
    {OPTION, "--out=<file>", nullptr},
    {TEXT, nullptr,
     "Write the repaired copy of the next file named to <file>. For that file this takes the place of "
     "--suffix and --prefix."},
    {TEXT, nullptr,
     "With --out=- the copy goes to standard output, unless that is a terminal (the output is then "
     "refused, status 0x20). It is held in a temporary file (in $TMPDIR, or /tmp) until the input has been "
     "read to its end without an ERR line, so a pipe never receives part of a copy. While a copy goes to "
     "standard output, the summary lines of the whole run go to standard error instead."},
    {OPTION, "--suffix=<suffix>", nullptr},
    {TEXT, nullptr,
     "Write the repaired copy of every following file to its name followed by <suffix>, unless an --out is "
     "given for it."},
    {OPTION, "--prefix=<prefix>", nullptr},
    {TEXT, nullptr,
     "Write the repaired copy of every following file to <prefix> followed by its name, unless an --out is "
     "given for it. A prefix that ends in a slash names a folder, which must exist, except for the folders "
     "below it that --recursive makes. Prefix and suffix may be combined. Standard input gets a copy only "
     "from --out."},

    {SECTION, "Files", nullptr},
    {OPTION, "-r, --recursive", nullptr},
    {TEXT, nullptr,
     "Every folder named after this option is searched: each regular file below it whose name ends in .png "
     "(in any case) is checked, in the byte order of their paths, as if it had been named in its place. "
     "Symbolic links below the folder are not followed; a folder below it that cannot be read is reported "
     "as a file that cannot be opened. With --prefix (and --suffix) each copy goes to the path the file was "
     "found at, below the prefix, and the folders it needs are made. A folder named without this option is "
     "refused: \"is a directory (use -r)\"."},
    {OPTION, "-", nullptr},
    {TEXT, nullptr,
     "A file named - is standard input (also after --; name a file called so ./-). Since the reader must be "
     "able to go back in its input, standard input is first read whole into a temporary file (in $TMPDIR, "
     "or /tmp), which has no name and goes when the run ends in any way; a terminal is refused."},

    {SECTION, "Information", nullptr},
    {OPTION, "-h, --help", nullptr},
    {TEXT, nullptr, "Print the usage text on standard output and exit with status 0."},
    {OPTION, "--version", nullptr},
    {TEXT, nullptr, "Print the program's name and version and exit with status 0."},

    {SECTION, "End of the options", nullptr},
    {OPTION, "--", nullptr},
    {TEXT, nullptr, "Take every argument after it as a file name, even one that begins with a dash."},
};

}  // namespace

// The count comes from the array's own size, so an added or removed entry needs no other change;
// this works only where `entries` is still an array, not a pointer. The renderers stop at this
// count, and the list has no end marker. The table stores just a pointer, which stays valid
// because the array lasts for the whole run. A namespace-scope const is normally private to its
// source file; the extern declaration in manual.h is what lets make_manual link to this one, while
// the unnamed namespace keeps `entries` apart from the array of the same name behind
// lencure_options.
const table chunkcure_options = {entries, sizeof entries / sizeof entries[0]};

}  // namespace manual
