#pragma once
// What the file arguments of the batch commands name: a file as it is given, the audio
// files below a directory (with --recursive), and the files a .m3u or .m3u8 playlist
// lists. An argument that names nothing to analyse stays in its place as an error, so
// that the results keep the order of the arguments.

#include <CLI/CLI.hpp>
#include <filesystem>
#include <string>
#include <vector>

namespace kadro::cli {

struct NamedInput {
    std::string name;   // the file to analyse, or the argument the error is about
    std::string error;  // empty: analyse `name`
};

// The file name extensions (lower case, with the dot) of the audio a directory is
// searched for; a directory's other files are left alone.
const std::vector<std::string>& audioFileExtensions();
bool hasAudioFileExtension(const std::filesystem::path& path);
bool isPlaylist(const std::filesystem::path& path);

// Every argument in turn: a directory gives its audio files (sorted by path, below it
// at any depth) when `recursive`, else an error that says how it would be read; a
// playlist gives its entries (relative to the playlist's folder; lines starting with
// "#" are comments), read in the same way. Anything else, "-" as well, is kept as it is
// for the loader to judge.
std::vector<NamedInput> expandInputs(const std::vector<std::string>& arguments, bool recursive);

// Adds -r/--recursive.
void addRecursiveFlag(CLI::App* command, bool& recursive);

}  // namespace kadro::cli
